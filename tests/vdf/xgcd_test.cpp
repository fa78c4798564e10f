#include "morv/vdf/xgcd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv::vdf {
namespace {

mpz_class pow2(unsigned k) {
  mpz_class p = 1;
  p <<= k;
  return p;
}

// Random numbers, uniform or with long runs of ones and zeros.
class Rng {
 public:
  explicit Rng(unsigned long seed) {
    gmp_randinit_mt(state_);
    gmp_randseed_ui(state_, seed);
  }
  ~Rng() { gmp_randclear(state_); }
  Rng(const Rng&) = delete;
  Rng& operator=(const Rng&) = delete;

  mpz_class bits(unsigned long n) {
    mpz_class z;
    mpz_urandomb(z.get_mpz_t(), state_, n);
    return z;
  }
  mpz_class runs(unsigned long n) {
    mpz_class z;
    mpz_rrandomb(z.get_mpz_t(), state_, n);
    return z;
  }
  mpz_class below(const mpz_class& n) {
    mpz_class z;
    mpz_urandomm(z.get_mpz_t(), state_, n.get_mpz_t());
    return z;
  }
  unsigned long below(unsigned long n) { return below(mpz_class(n)).get_ui(); }

 private:
  gmp_randstate_t state_;
};

mpz_class fibonacci(unsigned n) {
  mpz_class f;
  mpz_fib_ui(f.get_mpz_t(), n);
  return f;
}

// Every step that lehmer_steps takes on the leading words must be a step of
// the whole numbers: the same quotient, and the matrix gives their
// remainders. The low parts below the words are drawn at random and at their
// extremes, where the words are furthest from the whole numbers.
TEST(Euclid, LeadingWordStepsAreStepsOfTheWholeNumbers) {
  Rng rng(4);
  const unsigned shift = 100;
  const mpz_class low_max = pow2(shift) - 1;
  int taken = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::uint64_t x = (std::uint64_t{1} << 63) | rng.bits(63).get_ui();
    std::uint64_t y = i % 3 == 0 ? rng.runs(64).get_ui() : rng.bits(64).get_ui();
    if (y > x) y = x - y % x;
    const mpz_class lows[] = {0, low_max, rng.bits(shift)};
    mpz_class X = mpz_class(x) << shift, Y = mpz_class(y) << shift;
    X += lows[i % 3];
    Y += lows[(i / 3) % 3];
    const mpz_class floor_low = i % 2 == 0 ? mpz_class(0) : low_max;
    const std::uint64_t floor = i % 4 < 2 ? 0 : y >> (1 + i % 40);
    const LehmerSteps m = lehmer_steps(x, y, false, floor);
    const mpz_class bound = (mpz_class(floor) << shift) + floor_low;
    mpz_class r0 = X, r1 = Y, t;
    for (unsigned k = 0; k < m.steps; ++k) {
      ASSERT_GT(r1, bound) << "step " << k << " of x = " << x << ", y = " << y;
      t = r0 % r1;
      r0 = r1;
      r1 = t;
    }
    const mpz_class a(m.a), b(m.b), c(m.c), d(m.d);
    const mpz_class sign = m.steps % 2 == 0 ? 1 : -1;
    ASSERT_EQ(r0, sign * (a * X - b * Y)) << "x = " << x << ", y = " << y;
    ASSERT_EQ(r1, sign * (d * Y - c * X)) << "x = " << x << ", y = " << y;
    taken += static_cast<int>(m.steps);
  }
  EXPECT_GT(taken, 60000);  // the runs are not empty
}

void expect_as_gmp(Euclid& euclid, const mpz_class& x, const mpz_class& y) {
  mpz_class g, s, want_g, want_s;
  mpz_gcdext(want_g.get_mpz_t(), want_s.get_mpz_t(), nullptr, x.get_mpz_t(), y.get_mpz_t());
  euclid.gcdext(g, s, x, y);
  EXPECT_EQ(g, want_g) << "x = " << x << ", y = " << y;
  EXPECT_EQ(s, want_s) << "x = " << x << ", y = " << y;
}

TEST(Euclid, GcdextAgreesWithGmpOnEdgeCases) {
  const mpz_class big = pow2(600) + 1;
  const mpz_class word = pow2(64) - 1;
  struct Case {
    mpz_class x, y;
  };
  std::vector<Case> cases = {
      {0, 0}, {0, 5}, {5, 0}, {-5, 0}, {0, -5}, {1, 1}, {7, 7}, {-7, 7}, {7, -7},
      {1, 12345}, {12345, 1}, {-1, 12345},
      // y divides x, and |y| = 2 gcd, each sign.
      {36, 12}, {-36, 12}, {12, 36}, {3, 6}, {-3, 6}, {9, 6}, {-9, -6}, {15, 10},
      // Powers of two: a gcd that is all of the smaller one.
      {pow2(200), pow2(70)}, {pow2(70), pow2(200)}, {pow2(130) + pow2(64), pow2(129)},
      // Around one and two limbs.
      {word, word - 1}, {word - 1, word}, {pow2(64), word}, {pow2(63) + 1, pow2(63) - 1},
      {pow2(128) - 1, pow2(64) + 1}, {pow2(127) + 12345, pow2(127) - 12345},
      // Very unequal sizes: one huge quotient.
      {big, 3}, {3, big}, {big, word}, {word, big}, {-big, 1000003}, {big * 1000003, big},
      // Consecutive Fibonacci numbers: every quotient is 1, the longest runs.
      {fibonacci(1500), fibonacci(1499)}, {fibonacci(1499), fibonacci(1500)},
      {fibonacci(95), fibonacci(94)}, {-fibonacci(700), fibonacci(699)},
      // A common factor across limbs.
      {fibonacci(900) * word, fibonacci(899) * word}, {big * big, big * (big - 2)},
  };
  Euclid euclid;
  for (const Case& k : cases) {
    expect_as_gmp(euclid, k.x, k.y);
    expect_as_gmp(euclid, k.x, -k.y);
  }
}

TEST(Euclid, GcdextAgreesWithGmpOnRandomInputs) {
  Rng rng(34);
  Euclid euclid;  // one object throughout: scratch reused across sizes
  for (int i = 0; i < 4000; ++i) {
    const unsigned long xbits = 1 + rng.below(1100);
    const unsigned long ybits = i % 4 == 0 ? 1 + rng.below(1100) : xbits - rng.below(xbits);
    mpz_class x, y;
    if (i % 3 == 0) {
      x = rng.runs(xbits);
      y = rng.runs(ybits);
    } else {
      x = rng.bits(xbits);
      y = rng.bits(ybits);
    }
    if (i % 5 == 0) {
      const mpz_class common = rng.bits(1 + rng.below(200)) + 1;
      x *= common;
      y *= common;
    }
    if (i % 2 == 1) x = -x;
    if (i % 7 == 3) y = -y;
    expect_as_gmp(euclid, x, y);
    expect_as_gmp(euclid, y, x);
    if (HasFailure()) return;
  }
}

// The plain algorithm, one division at a time.
struct Partial {
  mpz_class r0, r1, s0, s1;
  long steps = 0;
};
Partial plain_partial(const mpz_class& x, const mpz_class& y, const mpz_class& bound) {
  Partial p{x, y, 0, 1, 0};
  mpz_class q, t;
  while (p.r1 > bound) {
    mpz_fdiv_qr(q.get_mpz_t(), t.get_mpz_t(), p.r0.get_mpz_t(), p.r1.get_mpz_t());
    p.r0 = p.r1;
    p.r1 = t;
    t = p.s0 - q * p.s1;
    p.s0 = p.s1;
    p.s1 = t;
    ++p.steps;
  }
  return p;
}

// The whole remainder sequence, to place bounds exactly on and beside it.
std::vector<mpz_class> remainders(const mpz_class& x, const mpz_class& y) {
  std::vector<mpz_class> r{x, y};
  while (r.back() != 0) r.push_back(r[r.size() - 2] % r.back());
  return r;
}

TEST(Euclid, PartialStopsWhereThePlainAlgorithmStops) {
  Rng rng(3434);
  Euclid euclid;
  Partial got;
  auto check = [&](const mpz_class& x, const mpz_class& y, const mpz_class& bound) {
    const Partial want = plain_partial(x, y, bound);
    euclid.partial(x, y, bound, got.r0, got.r1, got.s0, got.s1, got.steps);
    const std::string where = "x = " + x.get_str() + ", y = " + y.get_str() + ", bound = " +
                              bound.get_str();
    EXPECT_EQ(got.steps, want.steps) << where;
    EXPECT_EQ(got.r0, want.r0) << where;
    EXPECT_EQ(got.r1, want.r1) << where;
    EXPECT_EQ(got.s0, want.s0) << where;
    EXPECT_EQ(got.s1, want.s1) << where;
  };
  // Tables of sizes as the class group meets them (a bound near the square
  // root of x) and beyond, with bounds on, just below and just above a
  // remainder of the sequence, and the ends: zero and y itself.
  for (unsigned bits : {10u, 64u, 65u, 128u, 200u, 512u, 520u, 1100u}) {
    for (int i = 0; i < 40; ++i) {
      mpz_class x = rng.bits(bits) + 2;
      mpz_class y = i % 4 == 0 ? mpz_class(rng.runs(bits - 1) % x) : rng.below(x);
      if (i == 1) {
        x = fibonacci(bits);
        y = fibonacci(bits - 1);
      }
      const std::vector<mpz_class> r = remainders(x, y);
      const mpz_class& middle = r[r.size() / 2];
      const std::vector<mpz_class> bounds = {0,          y,          y + 1,           middle,
                                             middle - 1, middle + 1, sqrt(x),
                                             r[1 + rng.below(r.size() - 1)]};
      for (const mpz_class& bound : bounds) {
        if (bound >= 0) check(x, y, bound);
      }
      if (HasFailure()) return;
    }
  }
  check(1, 0, 0);
  check(2, 1, 0);
}

}  // namespace
}  // namespace morv::vdf
