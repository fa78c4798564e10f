#include "morv/vdf/encoding.hpp"

#include <stdexcept>

namespace morv::vdf {

namespace {

struct Widths {
  unsigned na;  // bits of a reduced a
  unsigned nt;  // bits of the cofactor t
  unsigned wg;  // bits of the field holding g's bit length
};

Widths widths_for(const mpz_class& d) {
  const int bits = static_cast<int>(mpz_sizeinbase(d.get_mpz_t(), 2));
  if (bits > max_discriminant_bits()) {
    throw std::invalid_argument("discriminant too large for the element encoding");
  }
  Widths w;
  w.na = static_cast<unsigned>(bits) / 2;
  w.nt = (w.na + 1) / 2;
  w.wg = 0;
  while ((1u << w.wg) <= w.nt) ++w.wg;
  return w;
}

class BitWriter {
 public:
  explicit BitWriter(Element& out) : out_(out) {}
  // Writes the low `width` bits of x, most significant first; x < 2^width.
  void put(const mpz_class& x, unsigned width) {
    for (unsigned i = width; i-- > 0;) put_bit(mpz_tstbit(x.get_mpz_t(), i));
  }
  void put_bit(bool bit) {
    if (bit) out_[pos_ / 8] |= static_cast<std::uint8_t>(0x80u >> (pos_ % 8));
    ++pos_;
  }

 private:
  Element& out_;
  size_t pos_ = 8;  // after the flag byte
};

class BitReader {
 public:
  explicit BitReader(ByteSpan in) : in_(in) {}
  mpz_class get(unsigned width) {
    mpz_class x = 0;
    for (unsigned i = 0; i < width; ++i) {
      x <<= 1;
      if (get_bit()) x += 1;
    }
    return x;
  }
  bool get_bit() {
    const bool bit = (in_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return bit;
  }

 private:
  ByteSpan in_;
  size_t pos_ = 8;
};

unsigned bit_length(const mpz_class& x) {
  return sgn(x) == 0 ? 0 : static_cast<unsigned>(mpz_sizeinbase(x.get_mpz_t(), 2));
}

}  // namespace

Element encode(ClassGroup& group, const Form& f) {
  const Widths w = widths_for(group.discriminant());
  Element out{};
  if (f == group.generator()) {
    out[0] = kFlagGenerator;
    return out;
  }
  if (f.a == 1) {
    out[0] = kFlagIdentity;
    return out;
  }
  // Partial extended Euclid on (a, b mod a): stop at the first remainder r
  // with r^2 < a; then r = t b (mod a) and |t| <= sqrt(a).
  const mpz_class& a = f.a;
  mpz_class r0 = a, r1, t0 = 0, t1 = 1, q, tmp;
  mpz_fdiv_r(r1.get_mpz_t(), f.b.get_mpz_t(), a.get_mpz_t());
  while (r1 * r1 >= a) {
    mpz_fdiv_qr(q.get_mpz_t(), tmp.get_mpz_t(), r0.get_mpz_t(), r1.get_mpz_t());
    r0 = r1;
    r1 = tmp;
    tmp = t0 - q * t1;
    t0 = t1;
    t1 = tmp;
  }
  const mpz_class& t = t1;
  mpz_class g;
  mpz_gcd(g.get_mpz_t(), a.get_mpz_t(), t.get_mpz_t());
  const mpz_class a1 = a / g;
  const mpz_class t1abs = abs(t) / g;
  // b = b0 + k a' with b0 = b mod a'; |k| <= g since |b| <= a = g a'.
  mpz_class b0;
  mpz_fdiv_r(b0.get_mpz_t(), f.b.get_mpz_t(), a1.get_mpz_t());
  const mpz_class k = (f.b - b0) / a1;
  const unsigned lg = bit_length(g);
  out[0] = static_cast<std::uint8_t>((sgn(t) < 0 ? kFlagTNegative : 0) |
                                     (sgn(k) < 0 ? kFlagKNegative : 0));
  BitWriter bw(out);
  bw.put(lg, w.wg);
  bw.put(a1, w.na + 1 - lg);
  bw.put(t1abs, w.nt + 1 - lg);
  bw.put(g, lg);
  bw.put(abs(k), lg);
  return out;
}

std::optional<Form> decode(ClassGroup& group, ByteSpan bytes) {
  if (bytes.size() != kElementSize) return std::nullopt;
  const Widths w = widths_for(group.discriminant());
  const std::uint8_t flags = bytes[0];
  Form f;
  if (flags == kFlagGenerator) {
    f = group.generator();
  } else if (flags == kFlagIdentity) {
    f = group.identity();
  } else if ((flags & ~(kFlagTNegative | kFlagKNegative)) == 0) {
    BitReader br(bytes);
    const unsigned lg = static_cast<unsigned>(br.get(w.wg).get_ui());
    if (lg == 0 || lg > w.nt) return std::nullopt;
    const mpz_class a1 = br.get(w.na + 1 - lg);
    const mpz_class t1 = br.get(w.nt + 1 - lg);
    const mpz_class g = br.get(lg);
    mpz_class k = br.get(lg);
    if (sgn(a1) == 0 || sgn(t1) == 0 || sgn(g) == 0) return std::nullopt;
    if (flags & kFlagKNegative) k = -k;
    mpz_class t = t1 * g;
    if (flags & kFlagTNegative) t = -t;
    const mpz_class a = a1 * g;
    // r^2 = D t^2 (mod a) with 0 <= r < sqrt(a).
    mpz_class x = group.discriminant() * t * t;
    mpz_fdiv_r(x.get_mpz_t(), x.get_mpz_t(), a.get_mpz_t());
    mpz_class r;
    mpz_sqrt(r.get_mpz_t(), x.get_mpz_t());
    if (r * r != x || !mpz_divisible_p(r.get_mpz_t(), g.get_mpz_t())) return std::nullopt;
    // b = (r / g) / t' (mod a'), then lifted by k.
    mpz_class inv, b0;
    if (a1 == 1) {
      b0 = 0;
    } else {
      if (mpz_invert(inv.get_mpz_t(), t1.get_mpz_t(), a1.get_mpz_t()) == 0) return std::nullopt;
      if (flags & kFlagTNegative) inv = -inv;
      b0 = (r / g) * inv;
      mpz_fdiv_r(b0.get_mpz_t(), b0.get_mpz_t(), a1.get_mpz_t());
    }
    f = group.from_ab(a, b0 + k * a1);
    if (f.a == 0 || !ClassGroup::is_reduced(f)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // One form, one encoding: anything but our own output is refused (the
  // special flags with stray bytes included).
  const Element again = encode(group, f);
  if (!std::equal(again.begin(), again.end(), bytes.begin())) return std::nullopt;
  return f;
}

}  // namespace morv::vdf
