#include "morv/vdf/form.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morv::vdf {

void PrintTo(const Form& f, std::ostream* os) { *os << "(" << f.a << ", " << f.b << ", " << f.c << ")"; }
std::ostream& operator<<(std::ostream& os, const Form& f) {
  PrintTo(f, &os);
  return os;
}

namespace {

// Every reduced form of discriminant d, found by brute force.
std::vector<Form> all_reduced_forms(const ClassGroup& group) {
  const mpz_class& d = group.discriminant();
  std::vector<Form> forms;
  for (mpz_class a = 1; 3 * a * a <= -d; ++a) {
    for (mpz_class b = -a + 1; b <= a; ++b) {
      const Form f = group.from_ab(a, b);
      if (f.a == 0 || !ClassGroup::is_reduced(f)) continue;
      mpz_class g;
      mpz_gcd(g.get_mpz_t(), f.a.get_mpz_t(), f.b.get_mpz_t());
      mpz_gcd(g.get_mpz_t(), g.get_mpz_t(), f.c.get_mpz_t());
      if (g == 1) forms.push_back(f);
    }
  }
  return forms;
}

// A prime p = 7 mod 8 of about `bits` bits: -p is a discriminant with a
// generator. Test input only; the library derives its own.
mpz_class test_discriminant(unsigned bits) {
  mpz_class p = 1;
  p <<= bits - 1;
  p += 12345;
  for (;;) {
    mpz_nextprime(p.get_mpz_t(), p.get_mpz_t());
    if (mpz_fdiv_ui(p.get_mpz_t(), 8) == 7) return -p;
  }
}

TEST(ClassGroup, SmallClassNumbersAndGroupLaws) {
  struct Case {
    long d;
    size_t h;
  };
  for (const Case& k : {Case{-23, 3}, Case{-47, 5}, Case{-71, 7}, Case{-199, 9}}) {
    SCOPED_TRACE(k.d);
    ClassGroup g{mpz_class(k.d)};
    const std::vector<Form> forms = all_reduced_forms(g);
    ASSERT_EQ(forms.size(), k.h);
    const Form id = g.identity();
    for (const Form& f : forms) {
      Form p;
      g.pow(p, f, mpz_class(static_cast<unsigned long>(k.h)));
      EXPECT_EQ(p, id);
      Form sq = f;
      g.square(sq);
      Form ref;
      g.compose_reference(ref, f, f);
      EXPECT_EQ(sq, ref);
      g.compose(ref, f, g.inverse(f));
      EXPECT_EQ(ref, id);
      g.compose(ref, f, id);
      EXPECT_EQ(ref, f);
      for (const Form& e : forms) {
        Form fast, slow, back;
        g.compose(fast, f, e);
        g.compose_reference(slow, e, f);
        EXPECT_EQ(fast, slow);
        EXPECT_TRUE(g.is_valid(fast) && ClassGroup::is_reduced(fast));
        for (const Form& x : forms) {
          Form left, right;
          g.compose(left, fast, x);
          g.compose(back, e, x);
          g.compose(right, f, back);
          EXPECT_EQ(left, right);
        }
      }
    }
    // The prime discriminants here have cyclic groups: the generator's
    // powers reach every class.
    std::vector<Form> seen;
    Form p = id;
    for (size_t i = 0; i < k.h; ++i) {
      g.compose(p, p, g.generator());
      seen.push_back(p);
    }
    EXPECT_EQ(seen.back(), id);
  }
}

TEST(ClassGroup, FastOperationsAgreeWithReferenceOnLargeDiscriminants) {
  for (unsigned bits : {64u, 256u, 1024u}) {
    SCOPED_TRACE(bits);
    ClassGroup g{test_discriminant(bits)};
    gmp_randclass rng(gmp_randinit_mt);
    rng.seed(bits);
    std::vector<Form> forms;
    for (int i = 0; i < 12; ++i) {
      Form f;
      g.pow(f, g.generator(), rng.get_z_bits(bits / 2));
      ASSERT_TRUE(g.is_valid(f) && ClassGroup::is_reduced(f));
      forms.push_back(f);
    }
    for (const Form& f : forms) {
      Form sq = f, ref;
      g.square(sq);
      g.compose_reference(ref, f, f);
      EXPECT_EQ(sq, ref);
      for (const Form& e : forms) {
        Form fast, slow;
        g.compose(fast, f, e);
        g.compose_reference(slow, f, e);
        EXPECT_EQ(fast, slow);
      }
    }
    const mpz_class e1 = rng.get_z_bits(200), e2 = rng.get_z_bits(150);
    Form m, p1, p2, both;
    g.multi_pow(m, forms[0], e1, forms[1], e2);
    g.pow(p1, forms[0], e1);
    g.pow(p2, forms[1], e2);
    g.compose_reference(both, p1, p2);
    EXPECT_EQ(m, both);
    // x^(2^k) by squaring equals x to the power 2^k.
    Form s = forms[2];
    for (int i = 0; i < 100; ++i) g.square(s);
    g.pow(p1, forms[2], mpz_class(1) << 100);
    EXPECT_EQ(s, p1);
  }
}

// Squaring takes its Euclidean steps in runs decided on the leading words,
// exactly once the numbers fit one word, and by single divisions where the
// words decide none: long chains at several sizes, from the generator and
// from random classes, pass through all of these, and every step must match
// the reference composition.
TEST(ClassGroup, SquaringChainsMatchTheReferenceStepByStep) {
  struct Case {
    unsigned bits;
    int steps;
    bool random_start;
  };
  gmp_randclass rng(gmp_randinit_mt);
  rng.seed(34);
  for (const Case& k : {Case{16, 20000, false}, Case{16, 20000, true}, Case{20, 400, false},
                        Case{130, 400, false}, Case{130, 3000, true}, Case{600, 400, false},
                        Case{1024, 400, false}, Case{1024, 5000, true}, Case{1041, 400, false},
                        Case{1041, 2000, true}}) {
    SCOPED_TRACE(testing::Message() << k.bits << " bits, random start " << k.random_start);
    ClassGroup g{test_discriminant(k.bits)};
    Form f = g.generator();
    if (k.random_start) g.pow(f, f, rng.get_z_bits(k.bits));
    for (int i = 0; i < k.steps; ++i) {
      Form ref;
      g.compose_reference(ref, f, f);
      g.square(f);
      ASSERT_EQ(f, ref) << "step " << i;
    }
  }
}

TEST(ClassGroup, RefusesBadDiscriminantsAndReducesAnyForm) {
  EXPECT_THROW(ClassGroup(mpz_class(23)), std::invalid_argument);
  EXPECT_THROW(ClassGroup(mpz_class(-24)), std::invalid_argument);
  EXPECT_THROW(ClassGroup(mpz_class(-27)).generator(), std::invalid_argument);
  ClassGroup g{mpz_class(-199)};
  // (a, b, c) = (25, 49, 26) has discriminant 49^2 - 4*25*26 = -199 and is
  // far from reduced.
  Form f{25, 49, 26};
  ASSERT_TRUE(g.is_valid(f));
  g.reduce(f);
  EXPECT_TRUE(ClassGroup::is_reduced(f));
  EXPECT_TRUE(g.is_valid(f));
  // Normal-form boundary cases: (a, -a, c) and (a, b < 0, a) flip the sign;
  // (2, -1, 6) is already reduced and stays apart from (2, 1, 6).
  struct Case {
    long d;
    Form in, out;
  };
  for (const Case& k : {Case{-47, {1, -1, 12}, {1, 1, 12}}, Case{-15, {2, -1, 2}, {2, 1, 2}},
                        Case{-47, {2, -1, 6}, {2, -1, 6}}, Case{-47, {6, 1, 2}, {2, -1, 6}}}) {
    ClassGroup gk{mpz_class(k.d)};
    Form h = k.in;
    gk.reduce(h);
    EXPECT_EQ(h, k.out) << k.in;
  }
}

}  // namespace
}  // namespace morv::vdf
