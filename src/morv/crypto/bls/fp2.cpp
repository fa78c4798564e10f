#include "morv/crypto/bls/fp2.hpp"

namespace morv::bls::detail {
namespace {

constexpr std::array<std::uint64_t, 6> kPMinus3Over4{
    0xee7fbfffffffeaaaULL, 0x07aaffffac54ffffULL, 0xd9cc34a83dac3d89ULL,
    0xd91dd2e13ce144afULL, 0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};
constexpr std::array<std::uint64_t, 6> kPMinus1Over2{
    0xdcff7fffffffd555ULL, 0x0f55ffff58a9ffffULL, 0xb39869507b587b12ULL,
    0xb23ba5c279c2895fULL, 0x258dd3db21a5d66bULL, 0x0d0088f51cbff34dULL};

// a^e in Fp2 for a public exponent given as Fp-sized limbs.
Fp2 pow(const Fp2& a, std::span<const std::uint64_t> e) {
  Fp2 table[16];
  table[0] = kFp2One;
  for (int i = 1; i < 16; ++i) table[i] = table[i - 1] * a;
  Fp2 acc = kFp2One;
  bool started = false;
  for (std::size_t limb = e.size(); limb-- > 0;) {
    for (int shift = 60; shift >= 0; shift -= 4) {
      unsigned nibble = static_cast<unsigned>(e[limb] >> shift) & 0xf;
      if (started) acc = square(square(square(square(acc))));
      if (nibble != 0) {
        acc = started ? acc * table[nibble] : table[nibble];
        started = true;
      }
    }
  }
  return acc;
}

}  // namespace

Fp norm(const Fp2& a) { return square(a.c0) + square(a.c1); }

Fp2 inverse(const Fp2& a) {
  Fp t = inverse(norm(a));
  return {a.c0 * t, -(a.c1 * t)};
}

bool is_square(const Fp2& a) { return is_square(norm(a)); }

bool sqrt_given_norm_root(const Fp2& a, const Fp& n, Fp2& out) {
  if (is_zero(a.c1)) return sqrt(a, out);
  // x = x0 + x1 i with x0^2 - x1^2 = a0, x0^2 + x1^2 = +-n, 2 x0 x1 = a1.
  // With t = (a0 + n)/2 and one exponentiation s = t^((p-3)/4):
  // - t a square: x0 = s t, and 1/x0 = s, so x1 = a1 s / 2;
  // - t not a square: s^2 t = -1, so -t is a square: x1 = s t and
  //   x0 = a1 / (2 x1) = -a1 s / 2.
  Fp t = halve(a.c0 + n);
  Fp s = pow_vartime_exp(t, kPMinus3Over4);
  Fp st = s * t;
  Fp half_a1_s = halve(a.c1 * s);
  Fp2 x = (square(s) * t == kFpOne) ? Fp2{st, half_a1_s} : Fp2{-half_a1_s, st};
  if (!(square(x) == a)) return false;
  out = x;
  return true;
}

bool sqrt(const Fp2& a, Fp2& out) {
  if (is_zero(a.c1)) {
    Fp r;
    if (sqrt(a.c0, r)) {
      out = {r, Fp{}};
      return true;
    }
    if (!sqrt(-a.c0, r)) return false;
    out = {Fp{}, r};
    return true;
  }
  Fp n;
  if (!sqrt(norm(a), n)) return false;
  return sqrt_given_norm_root(a, n, out);
}

bool sgn0(const Fp2& a) {
  bool sign0 = sgn0(a.c0);
  bool zero0 = is_zero(a.c0);
  bool sign1 = sgn0(a.c1);
  return sign0 || (zero0 && sign1);
}

bool is_lexicographically_largest(const Fp2& a) {
  if (!is_zero(a.c1)) return is_lexicographically_largest(a.c1);
  return is_lexicographically_largest(a.c0);
}

}  // namespace morv::bls::detail
