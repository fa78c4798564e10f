#include "morv/vm/int_encoding.hpp"

#include <cstddef>
#include <cstring>

namespace morv::vm {

namespace {

static_assert(GMP_NUMB_BITS == 64 && sizeof(mp_limb_t) == 8, "limbs are read and written as 64-bit words");

// Sets `out` to the unsigned big-endian number `bytes`, eight bytes per limb.
// (mpz_import with one-byte words goes byte by byte, several times slower.)
void set_unsigned(mpz_class& out, ByteSpan bytes) {
  std::size_t lead = 0;
  while (lead < bytes.size() && bytes[lead] == 0) ++lead;
  const std::uint8_t* p = bytes.data() + lead;
  const std::size_t n = bytes.size() - lead;
  if (n == 0) {
    out = 0;
    return;
  }
  const std::size_t limbs = (n + 7) / 8;
  mp_limb_t* w = mpz_limbs_write(out.get_mpz_t(), static_cast<mp_size_t>(limbs));
  std::size_t end = n;
  for (std::size_t i = 0; i < limbs; ++i) {
    std::uint64_t v = 0;
    if (end >= 8) {
      std::memcpy(&v, p + end - 8, 8);
      v = __builtin_bswap64(v);
      end -= 8;
    } else {
      for (std::size_t k = 0; k < end; ++k) v = (v << 8) | p[k];
      end = 0;
    }
    w[i] = v;
  }
  mpz_limbs_finish(out.get_mpz_t(), static_cast<mp_size_t>(limbs));
}

// Writes the low `n` bytes of |v| big-endian into `out` (n covers |v|).
void write_magnitude(const mpz_class& v, std::uint8_t* out, std::size_t n) {
  const mp_limb_t* w = mpz_limbs_read(v.get_mpz_t());
  const std::size_t limbs = mpz_size(v.get_mpz_t());
  std::size_t end = n;
  for (std::size_t i = 0; end > 0; ++i) {
    std::uint64_t x = i < limbs ? w[i] : 0;
    if (end >= 8) {
      x = __builtin_bswap64(x);
      std::memcpy(out + end - 8, &x, 8);
      end -= 8;
    } else {
      for (std::size_t k = end; k-- > 0; x >>= 8) out[k] = static_cast<std::uint8_t>(x);
      end = 0;
    }
  }
}

std::size_t bit_length(const mpz_class& v) { return sgn(v) == 0 ? 0 : mpz_sizeinbase(v.get_mpz_t(), 2); }

// The shortest signed form of `value` (not zero) as a length and a writer.
// Positive: the magnitude with room for a clear sign bit. Negative, v = -m:
// in n bytes the two's complement is ~(m - 1), and n is the fewest bytes
// with m <= 2^(8n-1).
template <class Out>
void write_signed(const mpz_class& value, Out&& alloc) {
  if (sgn(value) > 0) {
    const std::size_t n = bit_length(value) / 8 + 1;
    write_magnitude(value, alloc(n), n);
    return;
  }
  const mpz_class m1 = -value - 1;
  const std::size_t n = bit_length(m1) / 8 + 1;
  std::uint8_t* out = alloc(n);
  write_magnitude(m1, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
}

}  // namespace

mpz_class uint_from_bytes(ByteSpan bytes) {
  mpz_class out;
  set_unsigned(out, bytes);
  return out;
}

mpz_class int_from_bytes(ByteSpan bytes) {
  if (auto small = small_int_from_bytes(bytes)) {
    mpz_class out;
    mpz_set_si(out.get_mpz_t(), static_cast<long>(*small));
    return out;
  }
  mpz_class out;
  set_unsigned(out, bytes);
  if (bytes[0] & 0x80) {
    mpz_class modulus;
    mpz_setbit(modulus.get_mpz_t(), 8 * bytes.size());
    out -= modulus;
  }
  return out;
}

std::vector<std::uint8_t> int_to_bytes(const mpz_class& value) {
  std::vector<std::uint8_t> out;
  if (sgn(value) == 0) return out;
  write_signed(value, [&](std::size_t n) {
    out.resize(n);
    return out.data();
  });
  return out;
}

NodePtr new_int(Allocator& a, const mpz_class& value) {
  if (mpz_fits_slong_p(value.get_mpz_t())) return a.new_number(static_cast<std::int64_t>(mpz_get_si(value.get_mpz_t())));
  NodePtr node;
  write_signed(value, [&](std::size_t n) {
    auto [atom, bytes] = a.new_atom_uninit(n);
    node = atom;
    return bytes.data();
  });
  return node;
}

std::optional<std::int64_t> small_int_from_bytes(ByteSpan bytes) {
  std::size_t i = 0;
  // Redundant sign bytes do not change the value.
  while (bytes.size() - i > 8 && (bytes[i] == 0 || bytes[i] == 0xff) && (bytes[i + 1] & 0x80) == (bytes[i] & 0x80)) ++i;
  if (bytes.size() - i > 8) return std::nullopt;
  if (bytes.size() == i) return 0;
  std::uint64_t v = (bytes[i] & 0x80) ? ~std::uint64_t{0} : 0;
  for (; i < bytes.size(); ++i) v = (v << 8) | bytes[i];
  return static_cast<std::int64_t>(v);
}

bool is_canonical_int(ByteSpan bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() == 1) return bytes[0] != 0;
  if (bytes[0] == 0 && !(bytes[1] & 0x80)) return false;
  if (bytes[0] == 0xff && (bytes[1] & 0x80)) return false;
  return true;
}

}  // namespace morv::vm
