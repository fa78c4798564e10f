#include "morv/crypto/bls/hash_to_curve.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "morv/util/sha256.hpp"

namespace morv::bls::detail {
namespace {

// Constants in Montgomery form. Coefficients of the 3-isogeny from E' to the
// twist, lowest degree first; the denominators are monic, their leading 1 left
// out.
inline constexpr std::array<Fp2, 4> kIsoXNum{
    {Fp2{Fp{{0x47f671c71ce05e62ULL, 0x06dd57071206393eULL, 0x7c80cd2af3fd71a2ULL, 0x048103ea9e6cd062ULL,
             0xc54516acc8d037f6ULL, 0x13808f550920ea41ULL}},
         Fp{{0x47f671c71ce05e62ULL, 0x06dd57071206393eULL, 0x7c80cd2af3fd71a2ULL, 0x048103ea9e6cd062ULL,
             0xc54516acc8d037f6ULL, 0x13808f550920ea41ULL}}},
     Fp2{Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
             0x0000000000000000ULL, 0x0000000000000000ULL}},
         Fp{{0x5fe55555554c71d0ULL, 0x873fffdd236aaaa3ULL, 0x6a6b4619b26ef918ULL, 0x21c2888408874945ULL,
             0x2836cda7028cabc5ULL, 0x0ac73310a7fd5abdULL}}},
     Fp2{Fp{{0x0a0c5555555971c3ULL, 0xdb0c00101f9eaaaeULL, 0xb1fb2f941d797997ULL, 0xd3960742ef416e1cULL,
             0xb70040e2c20556f4ULL, 0x149d7861e581393bULL}},
         Fp{{0xaff2aaaaaaa638e8ULL, 0x439fffee91b55551ULL, 0xb535a30cd9377c8cULL, 0x90e144420443a4a2ULL,
             0x941b66d3814655e2ULL, 0x0563998853fead5eULL}}},
     Fp2{Fp{{0x40aac71c71c725edULL, 0x190955557a84e38eULL, 0xd817050a8f41abc3ULL, 0xd86485d4c87f6fb1ULL,
             0x696eb479f885d059ULL, 0x198e1a74328002d2ULL}},
         Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
             0x0000000000000000ULL, 0x0000000000000000ULL}}}}};
inline constexpr std::array<Fp2, 2> kIsoXDen{
    {Fp2{Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
             0x0000000000000000ULL, 0x0000000000000000ULL}},
         Fp{{0x1f3affffff13ab97ULL, 0xf25bfc611da3ff3eULL, 0xca3757cb3819b208ULL, 0x3e6427366f8cec18ULL,
             0x03977bc86095b089ULL, 0x04f69db13f39a952ULL}}},
     Fp2{Fp{{0x447600000027552eULL, 0xdcb8009a43480020ULL, 0x6f7ee9ce4a6e8b59ULL, 0xb10330b7c0a95bc6ULL,
             0x6140b1fcfb1e54b7ULL, 0x0381be097f0bb4e1ULL}},
         Fp{{0x7588ffffffd8557dULL, 0x41f3ff646e0bffdfULL, 0xf7b1e8d2ac426acaULL, 0xb3741acd32dbb6f8ULL,
             0xe9daf5b9482d581fULL, 0x167f53e0ba7431b8ULL}}}}};
inline constexpr std::array<Fp2, 4> kIsoYNum{
    {Fp2{Fp{{0x96d8f684bdfc77beULL, 0xb530e4f43b66d0e2ULL, 0x184a88ff379652fdULL, 0x57cb23ecfae804e1ULL,
             0x0fd2e39eada3eba9ULL, 0x08c8055e31c5d5c3ULL}},
         Fp{{0x96d8f684bdfc77beULL, 0xb530e4f43b66d0e2ULL, 0x184a88ff379652fdULL, 0x57cb23ecfae804e1ULL,
             0x0fd2e39eada3eba9ULL, 0x08c8055e31c5d5c3ULL}}},
     Fp2{Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
             0x0000000000000000ULL, 0x0000000000000000ULL}},
         Fp{{0xbf0a71c71c91b406ULL, 0x4d6d55d28b7638fdULL, 0x9d82f98e5f205aeeULL, 0xa27aa27b1d1a18d5ULL,
             0x02c3b2b2d2938e86ULL, 0x0c7d13420b09807fULL}}},
     Fp2{Fp{{0xd7f9555555531c74ULL, 0x21cffff748daaaa8ULL, 0x5a9ad1866c9bbe46ULL, 0x4870a2210221d251ULL,
             0x4a0db369c0a32af1ULL, 0x02b1ccc429ff56afULL}},
         Fp{{0xe205aaaaaaac8e37ULL, 0xfcdc000768795556ULL, 0x0c96011a8a1537ddULL, 0x1c06a963f163406eULL,
             0x010df44c82a881e6ULL, 0x174f45260f808febULL}}},
     Fp2{Fp{{0xa470bda12f67f35cULL, 0xc0fe38e23327b425ULL, 0xc9d3d0f2c6f0678dULL, 0x1c55c9935b5a982eULL,
             0x27f6c0e2f0746764ULL, 0x117c5e6e28aa9054ULL}},
         Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
             0x0000000000000000ULL, 0x0000000000000000ULL}}}}};
inline constexpr std::array<Fp2, 3> kIsoYDen{
    {Fp2{Fp{{0x0162fffffa765adfULL, 0x8f7bea480083fb75ULL, 0x561b3c2259e93611ULL, 0x11e19fc1a9c875d5ULL,
             0xca713efc00367660ULL, 0x03c6a03d41da1151ULL}},
         Fp{{0x0162fffffa765adfULL, 0x8f7bea480083fb75ULL, 0x561b3c2259e93611ULL, 0x11e19fc1a9c875d5ULL,
             0xca713efc00367660ULL, 0x03c6a03d41da1151ULL}}},
     Fp2{Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
             0x0000000000000000ULL, 0x0000000000000000ULL}},
         Fp{{0x5db0fffffd3b02c5ULL, 0xd713f52358ebfdbaULL, 0x5ea60761a84d161aULL, 0xbb2c75a34ea6c44aULL,
             0x0ac6735921c1119bULL, 0x0ee3d913bdacfbf6ULL}}},
     Fp2{Fp{{0x66b10000003affc5ULL, 0xcb1400e764ec0030ULL, 0xa73e5eb56fa5d106ULL, 0x8984c913a0fe09a9ULL,
             0x11e10afb78ad7f13ULL, 0x05429d0e3e918f52ULL}},
         Fp{{0x534dffffffc4aae6ULL, 0x5397ff174c67ffcfULL, 0xbff273eb870b251dULL, 0xdaf2827152870915ULL,
             0x393a9cbaca9e2dc3ULL, 0x14be74dbfaee5748ULL}}}}};
// E': y^2 = x^3 + A'x + B' with A' = 240i, B' = 1012(1 + i), and the SSWU
// non-square Z = -(2 + i).
inline constexpr Fp2 kSswuA = Fp2{Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
                                      0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL}},
                                  Fp{{0xe53a000003135242ULL, 0x01080c0fdef80285ULL, 0xe7889edbe340f6bdULL,
                                      0x0b51375126310601ULL, 0x02d6985717c744abULL, 0x1220b4e979ea5467ULL}}};
inline constexpr Fp2 kSswuB = Fp2{Fp{{0x22ea00000cf89db2ULL, 0x6ec832df71380aa4ULL, 0x6e1b94403db5a66eULL,
                                      0x75bf3c53a79473baULL, 0x3dd3a569412c0a34ULL, 0x125cdb5e74dc4fd1ULL}},
                                  Fp{{0x22ea00000cf89db2ULL, 0x6ec832df71380aa4ULL, 0x6e1b94403db5a66eULL,
                                      0x75bf3c53a79473baULL, 0x3dd3a569412c0a34ULL, 0x125cdb5e74dc4fd1ULL}}};
inline constexpr Fp2 kSswuZ = Fp2{Fp{{0x87ebfffffff9555cULL, 0x656fffe5da8ffffaULL, 0x0fd0749345d33ad2ULL,
                                      0xd951e663066576f4ULL, 0xde291a3d41e980d3ULL, 0x0815664c7dfe040dULL}},
                                  Fp{{0x43f5fffffffcaaaeULL, 0x32b7fff2ed47fffdULL, 0x07e83a49a2e99d69ULL,
                                      0xeca8f3318332bb7aULL, 0xef148d1ea0f4c069ULL, 0x040ab3263eff0206ULL}}};

constexpr std::size_t kHashLen = 32;     // SHA-256 output
constexpr std::size_t kHashBlock = 64;   // SHA-256 input block (Z_pad)
constexpr std::size_t kFieldBytes = 64;  // L = ceil((381 + 128) / 8)
constexpr std::string_view kOversizeTag = "H2C-OVERSIZE-DST-";

// c[0] + c[1] x + ... + c[N-1] x^(N-1), plus x^N when the polynomial is monic.
template <std::size_t N>
Fp2 horner(const std::array<Fp2, N>& c, const Fp2& x, bool monic) {
  Fp2 acc = monic ? x + c[N - 1] : c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) acc = acc * x + c[i];
  return acc;
}

// The isogeny E' -> twist.
G2Jacobian iso_map(const Fp2& x, const Fp2& y) {
  Fp2 xn = horner(kIsoXNum, x, false);
  Fp2 xd = horner(kIsoXDen, x, true);
  Fp2 yn = horner(kIsoYNum, x, false);
  Fp2 yd = horner(kIsoYDen, x, true);
  // Affine (xn/xd, y*yn/yd) in Jacobian form with Z = xd*yd, no inversion.
  Fp2 z = xd * yd;
  Fp2 yd2 = square(yd);
  Fp2 X = xn * xd * yd2;
  Fp2 Y = y * yn * square(xd) * xd * yd2;
  return {X, Y, z};
}

}  // namespace

std::vector<std::uint8_t> expand_message_xmd(std::span<const std::uint8_t> msg,
                                             std::span<const std::uint8_t> dst, std::size_t out_len) {
  std::size_t ell = (out_len + kHashLen - 1) / kHashLen;
  if (out_len == 0 || ell > 255 || out_len > 0xffff) {
    throw std::invalid_argument("expand_message_xmd: output length out of range");
  }
  Digest32 dst_hash;
  if (dst.size() > 255) {
    Sha256 h;
    h.update({reinterpret_cast<const std::uint8_t*>(kOversizeTag.data()), kOversizeTag.size()});
    h.update(dst);
    dst_hash = h.finish();
    dst = dst_hash;
  }
  const std::uint8_t dst_len = static_cast<std::uint8_t>(dst.size());

  const std::uint8_t z_pad[kHashBlock] = {};
  const std::uint8_t len_and_zero[3] = {static_cast<std::uint8_t>(out_len >> 8),
                                        static_cast<std::uint8_t>(out_len), 0};
  Sha256 h0;
  h0.update(z_pad).update(msg).update(len_and_zero).update(dst).update({&dst_len, 1});
  Digest32 b0 = h0.finish();

  std::vector<std::uint8_t> out;
  out.reserve(ell * kHashLen);
  Digest32 prev{};
  for (std::size_t i = 1; i <= ell; ++i) {
    Digest32 in;
    for (std::size_t j = 0; j < kHashLen; ++j) in[j] = b0[j] ^ (i == 1 ? 0 : prev[j]);
    const std::uint8_t idx = static_cast<std::uint8_t>(i);
    Sha256 h;
    h.update(in).update({&idx, 1}).update(dst).update({&dst_len, 1});
    prev = h.finish();
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(out_len);
  return out;
}

void hash_to_field_fp2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst, Fp2& u0,
                       Fp2& u1) {
  std::vector<std::uint8_t> bytes = expand_message_xmd(msg, dst, 4 * kFieldBytes);
  const std::uint8_t* b = bytes.data();
  u0 = {from_bytes_wide(b), from_bytes_wide(b + kFieldBytes)};
  u1 = {from_bytes_wide(b + 2 * kFieldBytes), from_bytes_wide(b + 3 * kFieldBytes)};
}

namespace {

// Z^2 u^4 + Z u^2, the value SSWU inverts.
Fp2 sswu_denominator(const Fp2& u) {
  Fp2 zu2 = kSswuZ * square(u);
  return square(zu2) + zu2;
}

// Simplified SWU for A'B' != 0 (RFC 9380, section 6.6.2), then the isogeny,
// in stages around its two exponentiations, so that the two maps of a hash
// can run theirs together.
class Sswu {
 public:
  // From u and the inverse of sswu_denominator(u) (0 when that is 0): x1, and
  // the norm of gx1, whose sqrt_candidate comes next.
  Sswu(const Fp2& u, const Fp2& tv1_inv) : u_(u) {
    static const Fp2 minus_b_over_a = -(kSswuB * inverse(kSswuA));
    static const Fp2 b_over_za = kSswuB * inverse(kSswuZ * kSswuA);
    x_ = is_zero(tv1_inv) ? b_over_za : minus_b_over_a * (kFp2One + tv1_inv);
    gx_ = (square(x_) + kSswuA) * x_ + kSswuB;
    n_ = norm(gx_);
  }
  const Fp& norm_gx1() const { return n_; }

  // One exponentiation, c = sqrt_candidate(norm(gx1)), decides whether gx1 is
  // a square (through its norm) and gives a root of its norm, or else of the
  // norm of gx2 = Z^3 u^6 gx1: c^2 = -norm(gx1), so norm(gx2) =
  // (K c norm(u)^3)^2 with K^2 = -norm(Z)^3. Afterwards gx() is the square
  // and norm_root() a root of its norm.
  void choose(const Fp& c) {
    static const Fp k_root = [] {
      Fp k;
      Fp nz = norm(kSswuZ);
      if (!sqrt(-(square(nz) * nz), k)) throw std::logic_error("map_to_curve: constant without root");
      return k;
    }();
    if (square(c) == n_) {
      n_ = c;
      return;
    }
    x_ = kSswuZ * square(u_) * x_;
    gx_ = (square(x_) + kSswuA) * x_ + kSswuB;
    Fp nu = norm(u_);
    n_ = k_root * c * square(nu) * nu;
  }
  const Fp2& gx() const { return gx_; }
  const Fp& norm_root() const { return n_; }

  // y, a root of gx() (found tells whether there was one), to the point.
  G2Jacobian finish(bool found, Fp2 y) const {
    // gx1 or gx2 is always a square; a failure here is a defect of ours.
    if (!found) throw std::logic_error("map_to_curve: no square root");
    if (sgn0(u_) != sgn0(y)) y = -y;
    return iso_map(x_, y);
  }

 private:
  Fp2 u_, x_, gx_;
  Fp n_;
};

}  // namespace

G2Jacobian map_to_curve(const Fp2& u) {
  Sswu m(u, inverse_vartime(sswu_denominator(u)));
  m.choose(sqrt_candidate(m.norm_gx1()));
  Fp2 y;
  bool found = sqrt_given_norm_root(m.gx(), m.norm_root(), y);
  return m.finish(found, y);
}

G2Jacobian hash_to_g2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst) {
  Fp2 u0, u1;
  hash_to_field_fp2(msg, dst, u0, u1);
  // Both maps' inversions from one (Montgomery's trick); a zero denominator
  // (probability about 2^-760) takes the separate path.
  Fp2 d0 = sswu_denominator(u0), d1 = sswu_denominator(u1);
  Fp2 inv0, inv1;
  if (is_zero(d0) || is_zero(d1)) {
    inv0 = inverse_vartime(d0);
    inv1 = inverse_vartime(d1);
  } else {
    Fp2 inv = inverse_vartime(d0 * d1);
    inv0 = inv * d1;
    inv1 = inv * d0;
  }
  // The two maps' exponentiations run interleaved.
  Sswu m0(u0, inv0), m1(u1, inv1);
  std::array<Fp, 2> c = sqrt_candidates({m0.norm_gx1(), m1.norm_gx1()});
  m0.choose(c[0]);
  m1.choose(c[1]);
  std::array<Fp2, 2> y;
  std::array<bool, 2> found = sqrt_given_norm_roots({m0.gx(), m1.gx()}, {m0.norm_root(), m1.norm_root()}, y);
  return clear_cofactor(add(m0.finish(found[0], y[0]), m1.finish(found[1], y[1])));
}

}  // namespace morv::bls::detail
