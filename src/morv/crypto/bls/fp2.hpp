#pragma once
// Fp2 = Fp[i]/(i^2 + 1), the field of the G2 coordinates. Same timing
// contract as Fp. Internal to the signature library.

#include "morv/crypto/bls/fp.hpp"

namespace morv::bls::detail {

struct Fp2 {
  Fp c0, c1;  // c0 + c1*i
};

inline constexpr Fp2 kFp2One{kFpOne, Fp{}};

MORV_BLS_INLINE Fp2 operator+(const Fp2& a, const Fp2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
MORV_BLS_INLINE Fp2 operator-(const Fp2& a, const Fp2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
MORV_BLS_INLINE Fp2 operator-(const Fp2& a) { return {-a.c0, -a.c1}; }
MORV_BLS_INLINE Fp2 dbl(const Fp2& a) { return {dbl(a.c0), dbl(a.c1)}; }
MORV_BLS_INLINE Fp2 halve(const Fp2& a) { return {halve(a.c0), halve(a.c1)}; }

Fp2 operator*(const Fp2& a, const Fp2& b);
Fp2 square(const Fp2& a);
MORV_BLS_INLINE Fp2 operator*(const Fp2& a, const Fp& b) { return {a.c0 * b, a.c1 * b}; }

// Multiplication by xi = 1 + i, the non-residue of the sextic extension.
MORV_BLS_INLINE Fp2 mul_by_xi(const Fp2& a) { return {a.c0 - a.c1, a.c0 + a.c1}; }

MORV_BLS_INLINE Fp2 conjugate(const Fp2& a) { return {a.c0, -a.c1}; }

MORV_BLS_INLINE bool is_zero(const Fp2& a) { return is_zero(a.c0) & is_zero(a.c1); }
MORV_BLS_INLINE bool operator==(const Fp2& a, const Fp2& b) { return (a.c0 == b.c0) & (a.c1 == b.c1); }
MORV_BLS_INLINE Fp2 select(const Fp2& a, const Fp2& b, bool flag) {
  return {select(a.c0, b.c0, flag), select(a.c1, b.c1, flag)};
}

Fp2 inverse(const Fp2& a);  // 0 for 0
Fp2 inverse_vartime(const Fp2& a);  // for public values only
bool is_square(const Fp2& a);
bool sqrt(const Fp2& a, Fp2& out);  // false when a is not a square
// a0^2 + a1^2.
Fp norm(const Fp2& a);
// sqrt given a square root n of norm(a): one
// exponentiation in Fp. False when a is not a square.
bool sqrt_given_norm_root(const Fp2& a, const Fp& n, Fp2& out);
// The same for two values at once, their exponentiations interleaved; each
// result as sqrt_given_norm_root's.
std::array<bool, 2> sqrt_given_norm_roots(const std::array<Fp2, 2>& a, const std::array<Fp, 2>& n,
                                          std::array<Fp2, 2>& out);
bool sgn0(const Fp2& a);
// The encoding's sign flag: compares c1 first, c0 when c1 is zero.
bool is_lexicographically_largest(const Fp2& a);

}  // namespace morv::bls::detail
