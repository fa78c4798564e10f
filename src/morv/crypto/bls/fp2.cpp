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

Fp norm(const Fp2& a) { return square(a.c0) + square(a.c1); }

}  // namespace

Fp2 inverse(const Fp2& a) {
  Fp t = inverse(norm(a));
  return {a.c0 * t, -(a.c1 * t)};
}

bool is_square(const Fp2& a) { return is_square(norm(a)); }

bool sqrt(const Fp2& a, Fp2& out) {
  // p = 3 mod 4: candidate a^((p+1)/4) up to a factor that is fixed by
  // alpha = a^((p-1)/2) (Adj and Rodriguez-Henriquez, algorithm 9).
  Fp2 a1 = pow(a, kPMinus3Over4);
  Fp2 alpha = square(a1) * a;
  Fp2 x0 = a1 * a;
  Fp2 x;
  if (alpha == Fp2{-kFpOne, Fp{}}) {
    x = Fp2{-x0.c1, x0.c0};  // i * x0
  } else {
    Fp2 b = pow(alpha + kFp2One, kPMinus1Over2);
    x = b * x0;
  }
  if (!(square(x) == a)) return false;
  out = x;
  return true;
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
