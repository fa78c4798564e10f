/*
 * Supplies the two generators, the endomorphism-based subgroup tests and cofactor clearing, and
 * the conversion between affine points and their compressed bytes. Multiplication by |z| is the
 * shared building block: the subgroup tests compare it with a cheap endomorphism, and
 * clear_cofactor combines it with psi. Since z is negative, each use fixes the sign with neg,
 * except where two multiplications cancel it. Decoding checks flags, then the coordinate range,
 * then that a y exists; it stops at curve membership, so in_subgroup is a separate step for the
 * caller.
 */
#include "baseline/points.hpp"

#include <algorithm>

namespace morv::bls_baseline::detail {
namespace {

// Constants in Montgomery form. The standard generators of G1 and G2.
inline constexpr Fp kG1GenX = Fp{{0x5cb38790fd530c16ULL, 0x7817fc679976fff5ULL, 0x154f95c7143ba1c1ULL,
                                  0xf0ae6acdf3d0e747ULL, 0xedce6ecc21dbf440ULL, 0x120177419e0bfb75ULL}};
inline constexpr Fp kG1GenY = Fp{{0xbaac93d50ce72271ULL, 0x8c22631a7918fd8eULL, 0xdd595f13570725ceULL,
                                  0x51ac582950405194ULL, 0x0e1c8c3fad0059c0ULL, 0x0bbc3efc5008a26aULL}};
inline constexpr Fp2 kG2GenX = Fp2{Fp{{0xf5f28fa202940a10ULL, 0xb3f5fb2687b4961aULL, 0xa1a893b53e2ae580ULL,
                                       0x9894999d1a3caee9ULL, 0x6f67b7631863366bULL, 0x058191924350bcd7ULL}},
                                   Fp{{0xa5a9c0759e23f606ULL, 0xaaa0c59dbccd60c3ULL, 0x3bb17e18e2867806ULL,
                                       0x1b1ab6cc8541b367ULL, 0xc2b6ed0ef2158547ULL, 0x11922a097360edf3ULL}}};
inline constexpr Fp2 kG2GenY = Fp2{Fp{{0x4c730af860494c4aULL, 0x597cfa1f5e369c5aULL, 0xe7e6856caa0a635aULL,
                                       0xbbefb5e96e0d495fULL, 0x07d3a975f0ef25a2ULL, 0x0083fd8e7e80dae5ULL}},
                                   Fp{{0xadc0fc92df64b05dULL, 0x18aa270a2b1461dcULL, 0x86adac6a3be4eba0ULL,
                                       0x79495c4ec93da33aULL, 0xe7175850a43ccaedULL, 0x0b2bc2a163de1bf2ULL}}};
// 1/(1+i)^((p-1)/3) and 1/(1+i)^((p-1)/2): psi(x, y) = (conj(x) kPsiX,
// conj(y) kPsiY).
inline constexpr Fp2 kPsiX = Fp2{Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
                                     0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL}},
                                 Fp{{0x890dc9e4867545c3ULL, 0x2af322533285a5d5ULL, 0x50880866309b7e2cULL,
                                     0xa20d1b8c7e881024ULL, 0x14e4f04fe2db9068ULL, 0x14e56d3f1564853aULL}}};
inline constexpr Fp2 kPsiY = Fp2{Fp{{0x3e2f585da55c9ad1ULL, 0x4294213d86c18183ULL, 0x382844c88b623732ULL,
                                     0x92ad2afd19103e18ULL, 0x1d794e4fac7cf0b9ULL, 0x0bd592fc7d825ec8ULL}},
                                 Fp{{0x7bcfa7a25aa30fdaULL, 0xdc17dec12a927e7cULL, 0x2f088dd86b4ebef1ULL,
                                     0xd1ca2087da74d4a7ULL, 0x2da2596696cebc1dULL, 0x0e2b7eedbbfd87d2ULL}}};
// The cube root of unity beta for which (x, y) -> (beta x, y) acts on G1 as
// multiplication by -z^2.
inline constexpr Fp kBeta = Fp{{0x30f1361b798a64e8ULL, 0xf3b8ddab7ece5a2aULL, 0x16a8ca3ac61577f7ULL,
                                0xc26a2ff874fd029bULL, 0x3636b76660701c6eULL, 0x051ba4ab241b6160ULL}};

// The flags fit in the first byte because p is below 2^381, which leaves the top three of the 384
// bits of a coordinate clear.
constexpr std::uint8_t kFlagCompressed = 0x80;
constexpr std::uint8_t kFlagInfinity = 0x40;
constexpr std::uint8_t kFlagSign = 0x20;
constexpr std::uint8_t kFlagMask = 0xe0;

template <class F>
Jacobian<F> mul_by_z_abs_impl(const Jacobian<F>& p) {
  // |z| fits in one 64-bit limb, so the scalar is a span of length one.
  const std::uint64_t k[1] = {kCurveZAbs};
  return mul_vartime(p, std::span<const std::uint64_t>(k, 1));
}

// Reads the flags; returns false if the infinity encoding is malformed.
// Sets `infinity` when the point is the identity.
bool read_flags(const std::uint8_t* in, std::size_t size, bool& infinity, bool& sign) {
  std::uint8_t flags = in[0] & kFlagMask;
  if (!(flags & kFlagCompressed)) return false;
  infinity = (flags & kFlagInfinity) != 0;
  sign = (flags & kFlagSign) != 0;
  if (infinity) {
    // The identity has a single accepted encoding, 0xc0 followed by zeros: 0xe0 (sign set) and
    // 0xc1 (a stray low bit) are both refused.
    if (sign || (in[0] & ~kFlagMask) != 0) return false;
    return std::all_of(in + 1, in + size, [](std::uint8_t b) { return b == 0; });
  }
  // For a finite point the low five bits belong to x, so they are left for the range check in
  // decode.
  return true;
}

}  // namespace

G1Affine g1_generator() { return {kG1GenX, kG1GenY, false}; }
G2Affine g2_generator() { return {kG2GenX, kG2GenY, false}; }

G1Jacobian mul_by_z_abs(const G1Jacobian& p) { return mul_by_z_abs_impl(p); }
G2Jacobian mul_by_z_abs(const G2Jacobian& p) { return mul_by_z_abs_impl(p); }

bool in_subgroup(const G1Affine& p) {
  // phi(x, y) = (beta x, y) acts on G1 as multiplication by -z^2, and a point
  // of E(Fp) with phi(P) = [-z^2]P lies in G1.
  if (p.infinity) return true;
  G1Jacobian pj = to_jacobian(p);
  // Two multiplications by |z| give [z^2]P, as the sign of z cancels; the neg below then makes it
  // [-z^2]P.
  G1Jacobian z2p = mul_by_z_abs(mul_by_z_abs(pj));
  G1Jacobian phi{p.x * kBeta, p.y, kFpOne};
  return equal(phi, neg(z2p));
}

// Works without an inversion: conjugation is a field automorphism, so conjugating X, Y and Z
// conjugates X/Z^2 and Y/Z^3, and the constants then scale only X and Y.
G2Jacobian psi(const G2Jacobian& p) {
  return {conjugate(p.x) * kPsiX, conjugate(p.y) * kPsiY, conjugate(p.z)};
}

bool in_subgroup(const G2Affine& p) {
  // psi acts on G2 as multiplication by z; a twist point with psi(P) = [z]P
  // lies in G2.
  if (p.infinity) return true;
  G2Jacobian pj = to_jacobian(p);
  // One factor of z is used here, so neg turns [|z|]P into [z]P.
  return equal(psi(pj), neg(mul_by_z_abs(pj)));
}

G2Jacobian clear_cofactor(const G2Jacobian& p) {
  // [z^2 - z - 1]P + [z - 1]psi(P) + psi^2(2P) (Budroni and Pintore), which
  // is multiplication by the effective cofactor h_eff.
  G2Jacobian t1 = neg(mul_by_z_abs(p));  // [z]P
  G2Jacobian t2 = psi(p);
  G2Jacobian t3 = psi(psi(dbl(p)));
  // Must come before t2 is overwritten: it takes psi(P) from the sum while t2 still holds it
  // alone.
  t3 = add(t3, neg(t2));
  t2 = add(t1, t2);
  // With t1 + t2 = [z]P + psi(P), this one multiplication yields both [z^2]P and [z]psi(P).
  t2 = neg(mul_by_z_abs(t2));  // [z](t1 + t2)
  t3 = add(t3, t2);
  // t1 is still [z]P, so the last two additions contribute the -z and -1 of the coefficient of P.
  t3 = add(t3, neg(t1));
  return add(t3, neg(p));
}

void encode(const G1Affine& p, std::uint8_t* out) {
  if (p.infinity) {
    std::fill(out, out + kG1Size, 0);
    out[0] = kFlagCompressed | kFlagInfinity;
    return;
  }
  to_bytes(p.x, out);
  // The flags are ORed in after to_bytes, which writes the whole coordinate and would erase them
  // if it ran later.
  out[0] |= kFlagCompressed;
  if (is_lexicographically_largest(p.y)) out[0] |= kFlagSign;
}

void encode(const G2Affine& p, std::uint8_t* out) {
  if (p.infinity) {
    std::fill(out, out + kG2Size, 0);
    out[0] = kFlagCompressed | kFlagInfinity;
    return;
  }
  // c1 goes first, so its top byte is the one that carries the flags.
  to_bytes(p.x.c1, out);
  to_bytes(p.x.c0, out + 48);
  out[0] |= kFlagCompressed;
  if (is_lexicographically_largest(p.y)) out[0] |= kFlagSign;
}

// Writes out only when it returns kOk; on failure the caller's point keeps its old value.
Decode decode(const std::uint8_t* in, G1Affine& out) {
  bool infinity = false, sign = false;
  if (!read_flags(in, kG1Size, infinity, sign)) return Decode::kBadFlags;
  if (infinity) {
    out = G1Affine{};
    return Decode::kOk;
  }
  std::uint8_t x_bytes[48];
  std::copy(in, in + 48, x_bytes);
  // The flags are cleared in a copy because the input is const; left in place, they would push x
  // above p and fail the range check.
  x_bytes[0] &= static_cast<std::uint8_t>(~kFlagMask);
  Fp x;
  if (!from_bytes(x_bytes, x)) return Decode::kNotCanonical;
  Fp y;
  if (!sqrt(square(x) * x + CurveB<Fp>::b, y)) return Decode::kNotOnCurve;
  // sqrt may return either root, and exactly one of y and -y is the larger, so a mismatch with the
  // flag is settled by one negation.
  if (is_lexicographically_largest(y) != sign) y = -y;
  out = G1Affine{x, y, false};
  return Decode::kOk;
}

Decode decode(const std::uint8_t* in, G2Affine& out) {
  bool infinity = false, sign = false;
  if (!read_flags(in, kG2Size, infinity, sign)) return Decode::kBadFlags;
  if (infinity) {
    out = G2Affine{};
    return Decode::kOk;
  }
  std::uint8_t x1_bytes[48];
  std::copy(in, in + 48, x1_bytes);
  x1_bytes[0] &= static_cast<std::uint8_t>(~kFlagMask);
  Fp2 x;
  // c0 is read straight from the input since it has no flag bits; any of its top three bits being
  // set makes it at least 2^381, hence not canonical.
  if (!from_bytes(x1_bytes, x.c1) || !from_bytes(in + 48, x.c0)) return Decode::kNotCanonical;
  Fp2 y;
  if (!sqrt(square(x) * x + CurveB<Fp2>::b, y)) return Decode::kNotOnCurve;
  // For Fp2 the larger root is decided by c1 of y, and by c0 only when c1 is zero, the same rule
  // encode applies.
  if (is_lexicographically_largest(y) != sign) y = -y;
  out = G2Affine{x, y, false};
  return Decode::kOk;
}

}  // namespace morv::bls_baseline::detail
