#include "morv/crypto/bls/fp2.hpp"

#include "morv/crypto/bls/fp_kernels.hpp"

namespace morv::bls::detail {
namespace {

// (p-3)/4, little-endian limbs.
constexpr std::array<std::uint64_t, 6> kPMinus3Over4{0xee7fbfffffffeaaaULL, 0x07aaffffac54ffffULL,
                                                     0xd9cc34a83dac3d89ULL, 0xd91dd2e13ce144afULL,
                                                     0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};

// The products with the kernel inlined: Karatsuba (three products) and the
// complex squaring (two).
template <Fp (*Mul)(const Fp&, const Fp&)>
MORV_BLS_INLINE Fp2 karatsuba(const Fp2& a, const Fp2& b) {
  Fp t0 = Mul(a.c0, b.c0);
  Fp t1 = Mul(a.c1, b.c1);
  Fp t2 = Mul(add_unreduced(a.c0, a.c1), add_unreduced(b.c0, b.c1));
  return {t0 - t1, t2 - t0 - t1};
}

template <Fp (*Mul)(const Fp&, const Fp&)>
MORV_BLS_INLINE Fp2 complex_square(const Fp2& a) {
  return {Mul(add_unreduced(a.c0, a.c1), a.c0 - a.c1), Mul(add_unreduced(a.c0, a.c0), a.c1)};
}

}  // namespace

Fp2 operator*(const Fp2& a, const Fp2& b) {
#ifdef MORV_BLS_HAVE_MULX_ASM
  if (use_mulx) return karatsuba<mul_mulx>(a, b);
#endif
  return karatsuba<mul_portable>(a, b);
}

Fp2 square(const Fp2& a) {
#ifdef MORV_BLS_HAVE_MULX_ASM
  if (use_mulx) return complex_square<mul_mulx>(a);
#endif
  return complex_square<mul_portable>(a);
}

Fp norm(const Fp2& a) { return square(a.c0) + square(a.c1); }

Fp2 inverse(const Fp2& a) {
  Fp t = inverse(norm(a));
  return {a.c0 * t, -(a.c1 * t)};
}

Fp2 inverse_vartime(const Fp2& a) {
  Fp t = inverse_vartime(norm(a));
  return {a.c0 * t, -(a.c1 * t)};
}

bool is_square(const Fp2& a) { return is_square(norm(a)); }

namespace {

// x = x0 + x1 i with x0^2 - x1^2 = a0, x0^2 + x1^2 = +-n, 2 x0 x1 = a1 (a1
// not 0). With t = (a0 + n)/2 and one exponentiation s = t^((p-3)/4):
// - t a square: x0 = s t, and 1/x0 = s, so x1 = a1 s / 2;
// - t not a square: s^2 t = -1, so -t is a square: x1 = s t and
//   x0 = a1 / (2 x1) = -a1 s / 2.
MORV_BLS_INLINE Fp root_base(const Fp2& a, const Fp& n) { return halve(a.c0 + n); }

bool root_from_power(const Fp2& a, const Fp& t, const Fp& s, Fp2& out) {
  Fp st = s * t;
  Fp half_a1_s = halve(a.c1 * s);
  Fp2 x = (square(s) * t == kFpOne) ? Fp2{st, half_a1_s} : Fp2{-half_a1_s, st};
  if (!(square(x) == a)) return false;
  out = x;
  return true;
}

}  // namespace

bool sqrt_given_norm_root(const Fp2& a, const Fp& n, Fp2& out) {
  if (is_zero(a.c1)) return sqrt(a, out);
  Fp t = root_base(a, n);
  return root_from_power(a, t, pow_vartime_exp(t, kPMinus3Over4), out);
}

std::array<bool, 2> sqrt_given_norm_roots(const std::array<Fp2, 2>& a, const std::array<Fp, 2>& n,
                                          std::array<Fp2, 2>& out) {
  if (is_zero(a[0].c1) || is_zero(a[1].c1)) {
    return {sqrt_given_norm_root(a[0], n[0], out[0]), sqrt_given_norm_root(a[1], n[1], out[1])};
  }
  std::array<Fp, 2> t{root_base(a[0], n[0]), root_base(a[1], n[1])}, s;
  pow_vartime_exp2(t, kPMinus3Over4, s);
  return {root_from_power(a[0], t[0], s[0], out[0]), root_from_power(a[1], t[1], s[1], out[1])};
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
