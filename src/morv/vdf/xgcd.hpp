#pragma once
// Extended Euclidean algorithm by Lehmer's method, for the class-group
// arithmetic: runs of Euclidean steps are decided on the leading 64 bits of
// the two remainders and then applied to the whole numbers at once with GMP's
// limb-level functions, in scratch limbs that are reused from call to call.
// Internal to morv_vdf (it exposes GMP).
//
// Thread-safety: a Euclid holds scratch limbs and is used by one thread at a
// time.

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morv::vdf {

// The Euclidean steps that the words x >= y, the leading 64 bits of two
// numbers X >= Y at one bit position, decide. As magnitudes: after `steps`
// steps the remainders are (-1)^steps (a X - b Y) and (-1)^steps (d Y - c X),
// both non-negative. When `exact`, x and y are X and Y themselves.
// Otherwise the run stops before the first step whose quotient could differ
// from that of X and Y (Jebelean's condition), so every step taken is one
// that X and Y take. A step is only taken while the remainder it divides by
// is surely above `floor` (the bound at the same bit position): the run
// never passes a stopping point that lies in the words' uncertainty.
struct LehmerSteps {
  std::uint64_t a = 1, b = 0, c = 0, d = 1;
  unsigned steps = 0;
};
LehmerSteps lehmer_steps(std::uint64_t x, std::uint64_t y, bool exact, std::uint64_t floor);

class Euclid {
 public:
  // g = gcd(x, y) >= 0 and s with g = s x + t y for some t: the g and s that
  // mpz_gcdext(g, s, nullptr, x, y) gives, including its choice of s
  // (|s| < |y| / 2g, but s = 0 when |x| = |y| or y divides x, and s = sgn(x)
  // when y = 0 or |y| = 2g).
  void gcdext(mpz_class& g, mpz_class& s, const mpz_class& x, const mpz_class& y);

  // The Euclidean remainder sequence of x > y >= 0, stepping while the
  // remainder divided by is above `bound` >= 0. Leaves the last two
  // remainders r0 > r1 (r1 <= bound < r0, or r0 = x, r1 = y when y <= bound),
  // their cofactors relative to y (r_i = s_i y mod x, with s = 0 for x and
  // 1 for y) and the number of steps.
  void partial(const mpz_class& x, const mpz_class& y, const mpz_class& bound, mpz_class& r0,
               mpz_class& r1, mpz_class& s0, mpz_class& s1, long& steps);

 private:
  // r0 = x, r1 = y for x > y >= 0; s0 = 0, s1 = 1; no steps yet.
  void load(const mpz_class& x, const mpz_class& y, const mpz_class& bound);
  // Steps until r1 <= the bound loaded.
  void run();
  // One run of steps on r1 > bound, or one full division when the leading
  // words decide none.
  void step();
  void divide_once();
  bool r1_above_bound() const;
  static void store(mpz_class& out, const mp_limb_t* limbs, std::size_t n, bool negative);

  std::vector<mp_limb_t> r0_, r1_, s0_, s1_, t_, u_, q_, bound_;
  std::size_t n_ = 0;   // limbs of r0, the top one non-zero; r1 is padded to n_
  std::size_t sn_ = 0;  // limbs of s0 and s1, both padded to sn_
  std::size_t bn_ = 0;  // limbs of the bound, the top one non-zero
  bool s0_negative_ = true;  // the cofactors' signs alternate
  long steps_ = 0;
  mpz_class rem_;
};

}  // namespace morv::vdf
