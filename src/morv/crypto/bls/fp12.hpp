#pragma once
// The pairing's target field as a tower: Fp6 = Fp2[v]/(v^3 - xi) and
// Fp12 = Fp6[w]/(w^2 - v), xi = 1 + i. Same timing contract as Fp.
// Internal to the signature library.

#include <span>

#include "morv/crypto/bls/fp2.hpp"

namespace morv::bls::detail {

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
// Inversions in the tower run in time that depends on the value: they serve
// the pairing, whose inputs are public.
Fp6 inverse_vartime(const Fp6& a);
inline bool operator==(const Fp6& a, const Fp6& b) {
  return (a.c0 == b.c0) & (a.c1 == b.c1) & (a.c2 == b.c2);
}

Fp12 operator*(const Fp12& a, const Fp12& b);
Fp12 square(const Fp12& a);
Fp12 inverse_vartime(const Fp12& a);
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

// A cyclotomic element by four of its six Fp2 coefficients (Karabina 2013):
// squarings need only these four, at two thirds of the cost of
// cyclotomic_square, and the other two follow from them.
struct Fp12Compressed {
  Fp2 h0, g2, g1, h2;  // a.c1.c0, a.c0.c2, a.c0.c1, a.c1.c2
};
inline Fp12Compressed compress(const Fp12& a) { return {a.c1.c0, a.c0.c2, a.c0.c1, a.c1.c2}; }
Fp12Compressed compressed_square(const Fp12Compressed& a);
// The full elements, with one inversion for all (time depends on the
// values). False, with out untouched, when one has h0 = 0, which the
// recovery divides by.
bool decompress(std::span<const Fp12Compressed> in, std::span<Fp12> out);

}  // namespace morv::bls::detail
