#include "baseline/fp2.hpp"

namespace morv::bls_baseline::detail {
namespace {

// (p-3)/4, little-endian limbs.
constexpr std::array<std::uint64_t, 6> kPMinus3Over4{0xee7fbfffffffeaaaULL, 0x07aaffffac54ffffULL,
                                                     0xd9cc34a83dac3d89ULL, 0xd91dd2e13ce144afULL,
                                                     0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};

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

}  // namespace morv::bls_baseline::detail
