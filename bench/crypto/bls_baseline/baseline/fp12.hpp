#pragma once
// The pairing's target field as a tower: Fp6 = Fp2[v]/(v^3 - xi) and
// Fp12 = Fp6[w]/(w^2 - v), xi = 1 + i. Same timing contract as Fp.
// Internal to the signature library.

#include "baseline/fp2.hpp"

namespace morv::bls_baseline::detail {

struct Fp6 {
  Fp2 c0, c1, c2;  // c0 + c1*v + c2*v^2
};

struct Fp12 {
  Fp6 c0, c1;  // c0 + c1*w
};

inline constexpr Fp6 kFp6One{kFp2One, Fp2{}, Fp2{}};
inline constexpr Fp12 kFp12One{kFp6One, Fp6{}};

inline Fp6 operator+(const Fp6& a, const Fp6& b) { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
inline Fp6 operator-(const Fp6& a, const Fp6& b) { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
inline Fp6 operator-(const Fp6& a) { return {-a.c0, -a.c1, -a.c2}; }
Fp6 operator*(const Fp6& a, const Fp6& b);
Fp6 square(const Fp6& a);
// a * v.
inline Fp6 mul_by_v(const Fp6& a) { return {mul_by_xi(a.c2), a.c0, a.c1}; }
// a * (b0 + b1*v).
Fp6 mul_by_01(const Fp6& a, const Fp2& b0, const Fp2& b1);
// a * (b1*v).
Fp6 mul_by_1(const Fp6& a, const Fp2& b1);
Fp6 inverse(const Fp6& a);
inline bool operator==(const Fp6& a, const Fp6& b) {
  return (a.c0 == b.c0) & (a.c1 == b.c1) & (a.c2 == b.c2);
}

Fp12 operator*(const Fp12& a, const Fp12& b);
Fp12 square(const Fp12& a);
Fp12 inverse(const Fp12& a);
inline Fp12 conjugate(const Fp12& a) { return {a.c0, -a.c1}; }
inline bool operator==(const Fp12& a, const Fp12& b) { return (a.c0 == b.c0) & (a.c1 == b.c1); }
// a * (l0 + l1*v + l4*v*w): the shape of a Miller-loop line value.
Fp12 mul_by_line(const Fp12& a, const Fp2& l0, const Fp2& l1, const Fp2& l4);
// a^p and a^(p^2).
Fp12 frobenius(const Fp12& a);
Fp12 frobenius2(const Fp12& a);
// Squaring for elements of the cyclotomic subgroup (a^(p^6+1) = 1 ... after the
// easy part of the final exponentiation), cheaper than square().
Fp12 cyclotomic_square(const Fp12& a);

}  // namespace morv::bls_baseline::detail
