/*
 * Implements the upper part of the field tower, Fp6 = Fp2[v]/(v^3 - xi) and Fp12 = Fp6[w]/(w^2 -
 * v), on top of Fp2 arithmetic. Fp12 operations reduce to Fp6 ones, and those to Fp2 ones, with
 * mul_by_v and mul_by_xi folding overflowing powers back in. Besides the general operations there
 * are shortcuts that hold only for inputs of a special shape: sparse factors, line values and
 * elements of the cyclotomic subgroup.
 */
#include "baseline/fp12.hpp"

namespace morv::bls_baseline::detail {
namespace {

// Constants in Montgomery form.
// xi^(k(p-1)/6) for k = 0..5 (xi = 1 + i): the Frobenius map sends c * w^k to
// conj(c) * kFrob1[k] * w^k.
inline constexpr std::array<Fp2, 6> kFrob1{
    {Fp2{Fp{{0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL,
             0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL}},
         Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
             0x0000000000000000ULL, 0x0000000000000000ULL}}},
     Fp2{Fp{{0x07089552b319d465ULL, 0xc6695f92b50a8313ULL, 0x97e83cccd117228fULL, 0xa35baecab2dc29eeULL,
             0x1ce393ea5daace4dULL, 0x08f2220fb0fb66ebULL}},
         Fp{{0xb2f66aad4ce5d646ULL, 0x5842a06bfc497cecULL, 0xcf4895d42599d394ULL, 0xc11b9cba40a8e8d0ULL,
             0x2e3813cbe5a0de89ULL, 0x110eefda88847fafULL}}},
     Fp2{Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
             0x0000000000000000ULL, 0x0000000000000000ULL}},
         Fp{{0xcd03c9e48671f071ULL, 0x5dab22461fcda5d2ULL, 0x587042afd3851b95ULL, 0x8eb60ebe01bacb9eULL,
             0x03f97d6e83d050d2ULL, 0x18f0206554638741ULL}}},
     Fp2{Fp{{0x7bcfa7a25aa30fdaULL, 0xdc17dec12a927e7cULL, 0x2f088dd86b4ebef1ULL, 0xd1ca2087da74d4a7ULL,
             0x2da2596696cebc1dULL, 0x0e2b7eedbbfd87d2ULL}},
         Fp{{0x7bcfa7a25aa30fdaULL, 0xdc17dec12a927e7cULL, 0x2f088dd86b4ebef1ULL, 0xd1ca2087da74d4a7ULL,
             0x2da2596696cebc1dULL, 0x0e2b7eedbbfd87d2ULL}}},
     Fp2{Fp{{0x890dc9e4867545c3ULL, 0x2af322533285a5d5ULL, 0x50880866309b7e2cULL, 0xa20d1b8c7e881024ULL,
             0x14e4f04fe2db9068ULL, 0x14e56d3f1564853aULL}},
         Fp{{0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
             0x0000000000000000ULL, 0x0000000000000000ULL}}},
     Fp2{Fp{{0x82d83cf50dbce43fULL, 0xa2813e53df9d018fULL, 0xc6f0caa53c65e181ULL, 0x7525cf528d50fe95ULL,
             0x4a85ed50f4798a6bULL, 0x171da0fd6cf8eebdULL}},
         Fp{{0x3726c30af242c66cULL, 0x7c2ac1aad1b6fe70ULL, 0xa04007fbba4b14a2ULL, 0xef517c3266341429ULL,
             0x0095ba654ed2226bULL, 0x02e370eccc86f7ddULL}}}}};
// xi^(k(p^2-1)/6), all in Fp: the square of the Frobenius sends c * w^k to
// c * kFrob2[k] * w^k.
inline constexpr std::array<Fp, 6> kFrob2{
    {Fp{{0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL, 0x77ce585370525745ULL,
         0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL}},
     Fp{{0xecfb361b798dba3aULL, 0xc100ddb891865a2cULL, 0x0ec08ff1232bda8eULL, 0xd5c13cc6f1ca4721ULL,
         0x47222a47bf7b5c04ULL, 0x0110f184e51c5f59ULL}},
     Fp{{0x30f1361b798a64e8ULL, 0xf3b8ddab7ece5a2aULL, 0x16a8ca3ac61577f7ULL, 0xc26a2ff874fd029bULL,
         0x3636b76660701c6eULL, 0x051ba4ab241b6160ULL}},
     Fp{{0x43f5fffffffcaaaeULL, 0x32b7fff2ed47fffdULL, 0x07e83a49a2e99d69ULL, 0xeca8f3318332bb7aULL,
         0xef148d1ea0f4c069ULL, 0x040ab3263eff0206ULL}},
     Fp{{0xcd03c9e48671f071ULL, 0x5dab22461fcda5d2ULL, 0x587042afd3851b95ULL, 0x8eb60ebe01bacb9eULL,
         0x03f97d6e83d050d2ULL, 0x18f0206554638741ULL}},
     Fp{{0x890dc9e4867545c3ULL, 0x2af322533285a5d5ULL, 0x50880866309b7e2cULL, 0xa20d1b8c7e881024ULL,
         0x14e4f04fe2db9068ULL, 0x14e56d3f1564853aULL}}}};

}  // namespace

Fp6 operator*(const Fp6& a, const Fp6& b) {
  Fp2 t0 = a.c0 * b.c0;
  Fp2 t1 = a.c1 * b.c1;
  Fp2 t2 = a.c2 * b.c2;
  // Karatsuba: six Fp2 products instead of nine. The bracket minus t1 and t2 leaves a1*b2 + a2*b1,
  // the coefficient of v^3, which wraps to the constant term as a multiple of xi.
  Fp2 c0 = mul_by_xi((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2) + t0;
  Fp2 c1 = (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + mul_by_xi(t2);
  Fp2 c2 = (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1;
  return {c0, c1, c2};
}

Fp6 square(const Fp6& a) {
  // Chung-Hasan SQR2.
  Fp2 s0 = square(a.c0);
  Fp2 ab = a.c0 * a.c1;
  Fp2 s1 = dbl(ab);
  Fp2 s2 = square(a.c0 - a.c1 + a.c2);
  Fp2 bc = a.c1 * a.c2;
  Fp2 s3 = dbl(bc);
  Fp2 s4 = square(a.c2);
  // s2 expands to all three squares plus 2*a0*a2 - 2*a0*a1 - 2*a1*a2, so adding s1 and s3 and
  // removing s0 and s4 leaves a1^2 + 2*a0*a2, the v^2 coefficient.
  return {s0 + mul_by_xi(s3), s1 + mul_by_xi(s4), s1 + s2 + s3 - s0 - s4};
}

// Multiplies by b0 + b1*v. The missing v^2 term brings the cost down to five Fp2 products.
Fp6 mul_by_01(const Fp6& a, const Fp2& b0, const Fp2& b1) {
  Fp2 t0 = a.c0 * b0;
  Fp2 t1 = a.c1 * b1;
  Fp2 c0 = mul_by_xi(a.c2 * b1) + t0;
  Fp2 c1 = (a.c0 + a.c1) * (b0 + b1) - t0 - t1;
  Fp2 c2 = a.c2 * b0 + t1;
  return {c0, c1, c2};
}

// Multiplies by b1*v: every coefficient moves up one place, and the top one wraps around with a
// factor xi.
Fp6 mul_by_1(const Fp6& a, const Fp2& b1) { return {mul_by_xi(a.c2 * b1), a.c0 * b1, a.c1 * b1}; }

Fp6 inverse(const Fp6& a) {
  Fp2 c0 = square(a.c0) - mul_by_xi(a.c1 * a.c2);
  Fp2 c1 = mul_by_xi(square(a.c2)) - a.c0 * a.c1;
  Fp2 c2 = square(a.c1) - a.c0 * a.c2;
  // c0, c1, c2 are chosen so that a * (c0 + c1*v + c2*v^2) has no v or v^2 term. What remains is
  // this Fp2 value, so a single Fp2 inversion suffices. For a = 0 all three are zero, and so is
  // the result.
  Fp2 t = inverse(a.c0 * c0 + mul_by_xi(a.c2 * c1 + a.c1 * c2));
  return {c0 * t, c1 * t, c2 * t};
}

Fp12 operator*(const Fp12& a, const Fp12& b) {
  Fp6 t0 = a.c0 * b.c0;
  Fp6 t1 = a.c1 * b.c1;
  return {t0 + mul_by_v(t1), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
}

Fp12 square(const Fp12& a) {
  Fp6 t = a.c0 * a.c1;
  // The product expands to a0^2 + v*a1^2 + t + v*t, so removing t and v*t leaves the constant
  // term. This takes two Fp6 products where the general multiplication takes three.
  Fp6 c0 = (a.c0 + a.c1) * (a.c0 + mul_by_v(a.c1)) - t - mul_by_v(t);
  return {c0, t + t};
}

Fp12 inverse(const Fp12& a) {
  // (a0 + a1*w)(a0 - a1*w) = a0^2 - v*a1^2 lies in Fp6, so the inverse is the conjugate divided by
  // that value.
  Fp6 t = inverse(square(a.c0) - mul_by_v(square(a.c1)));
  return {a.c0 * t, -(a.c1 * t)};
}

Fp12 mul_by_line(const Fp12& a, const Fp2& l0, const Fp2& l1, const Fp2& l4) {
  // Line = L0 + L1*w with L0 = l0 + l1*v and L1 = l4*v.
  Fp6 t0 = mul_by_01(a.c0, l0, l1);
  Fp6 t1 = mul_by_1(a.c1, l4);
  // Karatsuba on the sparse line: L0 + L1 = l0 + (l1 + l4)*v still has no v^2 term, so mul_by_01
  // applies again. In total 13 Fp2 products instead of 18.
  Fp6 c1 = mul_by_01(a.c0 + a.c1, l0, l1 + l4) - t0 - t1;
  return {t0 + mul_by_v(t1), c1};
}

// Coefficient j of c0 belongs to w^(2j) and coefficient j of c1 to w^(2j+1), hence the even and
// odd table indices. kFrob1[0] is one, so c0.c0 needs no product.
Fp12 frobenius(const Fp12& a) {
  // (c * w^k)^p = conj(c) * xi^(k(p-1)/6) * w^k; v = w^2.
  return {
      Fp6{conjugate(a.c0.c0), conjugate(a.c0.c1) * kFrob1[2], conjugate(a.c0.c2) * kFrob1[4]},
      Fp6{conjugate(a.c1.c0) * kFrob1[1], conjugate(a.c1.c1) * kFrob1[3], conjugate(a.c1.c2) * kFrob1[5]}};
}

// Applying the conjugation twice cancels it, so only the scaling by the Fp constants of kFrob2
// remains.
Fp12 frobenius2(const Fp12& a) {
  return {Fp6{a.c0.c0, a.c0.c1 * kFrob2[2], a.c0.c2 * kFrob2[4]},
          Fp6{a.c1.c0 * kFrob2[1], a.c1.c1 * kFrob2[3], a.c1.c2 * kFrob2[5]}};
}

namespace {

// Squaring in Fp4 = Fp2[s]/(s^2 - xi): (x0 + x1 s)^2.
void fp4_square(const Fp2& x0, const Fp2& x1, Fp2& r0, Fp2& r1) {
  Fp2 t0 = square(x0);
  Fp2 t1 = square(x1);
  // r0 is written before x0 and x1 are read for r1, so the outputs must not alias the inputs. The
  // cross term 2*x0*x1 comes from a third squaring instead of a product.
  r0 = t0 + mul_by_xi(t1);
  r1 = square(x0 + x1) - t0 - t1;
}

}  // namespace

// Valid only in the cyclotomic subgroup; other inputs give a wrong result with no error. For
// example 1 maps to 3*1 - 2*1 = 1, but 2, which is outside, would give 3*4 - 2*2 = 8 rather than
// 4. In exchange it needs just nine Fp2 squarings.
Fp12 cyclotomic_square(const Fp12& a) {
  // Granger and Scott (2010). With s = w^3, f = A + B w + C w^2 over Fp4 where
  // A = g0 + h1 s, B = h0 + g2 s, C = g1 + h2 s (g = a.c0, h = a.c1). In the
  // cyclotomic subgroup the conjugate is the inverse, which gives
  // f^2 = (3A^2 - 2conj(A)) + (3sC^2 + 2conj(B)) w + (3B^2 - 2conj(C)) w^2.
  const Fp2 &g0 = a.c0.c0, &g1 = a.c0.c1, &g2 = a.c0.c2;
  const Fp2 &h0 = a.c1.c0, &h1 = a.c1.c1, &h2 = a.c1.c2;
  Fp2 a0, a1, b0, b1, c0, c1;
  fp4_square(g0, h1, a0, a1);
  fp4_square(h0, g2, b0, b1);
  fp4_square(g1, h2, c0, c1);
  auto three = [](const Fp2& x) { return dbl(x) + x; };
  Fp12 r;
  r.c0.c0 = three(a0) - dbl(g0);
  // Conjugation negates the s coefficient, so the -2conj terms turn into +2 here and the +2conj(B)
  // term into -2 for g2.
  r.c1.c1 = three(a1) + dbl(h1);
  // s*C^2 = s*(c0 + c1*s) = xi*c1 + c0*s, which is why c1 lands in the h0 slot with xi and c0 in
  // the g2 slot.
  r.c1.c0 = three(mul_by_xi(c1)) + dbl(h0);
  r.c0.c2 = three(c0) - dbl(g2);
  r.c0.c1 = three(b0) - dbl(g1);
  r.c1.c2 = three(b1) + dbl(h2);
  return r;
}

}  // namespace morv::bls_baseline::detail
