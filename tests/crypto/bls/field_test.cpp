// Field arithmetic: the tower's identities on pseudo-random elements, and the
// byte forms at their boundaries.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "morv/crypto/bls/fp12.hpp"
#include "morv/crypto/bls/fp_kernels.hpp"
#include "test_support.hpp"

namespace morv::bls::test {
namespace {

using detail::Fp12;
using detail::Fp6;
using detail::kFpOne;

class FieldTest : public ::testing::Test {
 protected:
  Fp random_fp() {
    std::uint8_t b[64];
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return detail::from_bytes_wide(b);
  }
  Fp2 random_fp2() { return {random_fp(), random_fp()}; }
  Fp6 random_fp6() { return {random_fp2(), random_fp2(), random_fp2()}; }
  Fp12 random_fp12() { return {random_fp6(), random_fp6()}; }
  std::mt19937_64 rng_{12381};
};

const char* kP =
    "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab";

TEST_F(FieldTest, KnownProductsAndBoundaries) {
  // (p-1)^2 = 1, (p-1) + 1 = 0, 2^-1 * 2 = 1, halving.
  Fp minus_one = -kFpOne;
  EXPECT_EQ(
      fp_to_hex(minus_one),
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa");
  EXPECT_EQ(detail::square(minus_one), kFpOne);
  EXPECT_TRUE(detail::is_zero(minus_one + kFpOne));
  Fp two = detail::fp_from_u64(2);
  EXPECT_EQ(detail::inverse(two) * two, kFpOne);
  EXPECT_EQ(detail::halve(two), kFpOne);
  EXPECT_EQ(detail::halve(kFpOne) + detail::halve(kFpOne), kFpOne);
  Fp a = fp_hex(
      "17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb");
  Fp b = fp_hex(
      "08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1");
  // The G1 generator satisfies y^2 = x^3 + 4.
  EXPECT_EQ(detail::square(b), detail::square(a) * a + detail::fp_from_u64(4));
}

TEST_F(FieldTest, BothInversionsAgreeAtTheBoundaries) {
  // 0 has no inverse and maps to 0; raw limbs 1 and p - 1 are the Montgomery
  // forms of R^-1 and -R^-1; the rest sit at limb boundaries.
  Fp raw_one{{1, 0, 0, 0, 0, 0}};
  Fp raw_top;
  raw_top.l = detail::kModulus;
  raw_top.l[0] -= 1;
  Fp raw_high{{0, 0, 0, 0, 0, 1}};
  const Fp cases[] = {Fp{}, kFpOne, -kFpOne, detail::fp_from_u64(2), raw_one, raw_top, raw_high,
                      detail::fp_from_u64(~std::uint64_t{0})};
  for (const Fp& a : cases) {
    SCOPED_TRACE(fp_to_hex(a));
    Fp inv = detail::inverse_vartime(a);
    EXPECT_EQ(inv, detail::inverse(a));
    EXPECT_EQ(inv * a, detail::is_zero(a) ? Fp{} : kFpOne);
  }
}

TEST_F(FieldTest, BytesRejectValuesFromP) {
  struct Case {
    std::string hex;
    bool ok;
  };
  const Case cases[] = {
      {std::string(96, '0'), true},
      {"1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa",
       true},
      {kP, false},
      {"1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaac",
       false},
      {std::string(96, 'f'), false},
  };
  for (const auto& c : cases) {
    Bytes b = hexstr_to_bytes(c.hex);
    Fp out;
    EXPECT_EQ(detail::from_bytes(b.data(), out), c.ok) << c.hex;
    if (c.ok) {
      std::uint8_t back[48];
      detail::to_bytes(out, back);
      EXPECT_EQ(to_hex({back, 48}), c.hex);
    }
  }
}

TEST_F(FieldTest, WideReductionMatchesModularValue) {
  // 2^512 - 1 mod p, from an independent big-integer tool.
  std::uint8_t ones[64];
  std::fill(ones, ones + 64, 0xff);
  EXPECT_EQ(
      fp_to_hex(detail::from_bytes_wide(ones)),
      "02cb5d3a884e56c4fab7cd07ee4e16bc15efebb5d396d7cf82383087033108464532383fa8eaff4e967d3988a62b6c9c");
}

TEST_F(FieldTest, RingIdentitiesHoldAcrossTheTower) {
  for (int i = 0; i < 8; ++i) {
    Fp a = random_fp(), b = random_fp(), c = random_fp();
    EXPECT_EQ(a * (b + c), a * b + a * c);
    EXPECT_EQ((a - b) + b, a);
    EXPECT_EQ(detail::inverse(a) * a, kFpOne);
    EXPECT_EQ(detail::inverse_vartime(a), detail::inverse(a));
    Fp r;
    EXPECT_TRUE(detail::sqrt(detail::square(a), r));
    EXPECT_EQ(detail::square(r), detail::square(a));
    EXPECT_TRUE(detail::is_square(detail::square(a)));

    Fp2 x = random_fp2(), y = random_fp2();
    EXPECT_EQ(detail::square(x), x * x);
    EXPECT_EQ(detail::inverse(x) * x, detail::kFp2One);
    EXPECT_EQ(detail::inverse_vartime(x), detail::inverse(x));
    EXPECT_EQ(detail::mul_by_xi(x), x * (Fp2{kFpOne, kFpOne}));
    Fp2 s;
    EXPECT_TRUE(detail::sqrt(detail::square(y), s));
    EXPECT_EQ(detail::square(s), detail::square(y));

    Fp6 u = random_fp6(), v = random_fp6();
    EXPECT_EQ(detail::square(u), u * u);
    EXPECT_EQ(detail::inverse_vartime(u) * u, detail::kFp6One);
    EXPECT_EQ(detail::mul_by_01(u, v.c0, v.c1), u * (Fp6{v.c0, v.c1, Fp2{}}));
    EXPECT_EQ(detail::mul_by_1(u, v.c1), u * (Fp6{Fp2{}, v.c1, Fp2{}}));

    Fp12 f = random_fp12(), g = random_fp12();
    EXPECT_EQ(detail::square(f), f * f);
    EXPECT_EQ(detail::inverse_vartime(f) * f, detail::kFp12One);
    Fp12 line{Fp6{g.c0.c0, g.c0.c1, Fp2{}}, Fp6{Fp2{}, g.c1.c1, Fp2{}}};
    EXPECT_EQ(detail::mul_by_line(f, g.c0.c0, g.c0.c1, g.c1.c1), f * line);
    // Frobenius is the p-th power: a ring map fixing Fp, of order 12.
    EXPECT_EQ(detail::frobenius(f * g), detail::frobenius(f) * detail::frobenius(g));
    EXPECT_EQ(detail::frobenius(detail::frobenius(f)), detail::frobenius2(f));
    Fp12 h = f;
    for (int k = 0; k < 6; ++k) h = detail::frobenius2(h);
    EXPECT_EQ(h, f);
    Fp12 in_fp{Fp6{Fp2{a, Fp{}}, Fp2{}, Fp2{}}, Fp6{}};
    EXPECT_EQ(detail::frobenius(in_fp), in_fp);
  }
}

TEST_F(FieldTest, PortableAndMachineProductsAgree) {
  // Values next to p and to limb boundaries, unreduced sums up to 2p - 2
  // (operands the products accept), then pseudo-random ones.
  std::vector<Fp> values = {Fp{}, kFpOne, -kFpOne, detail::fp_from_u64(~std::uint64_t{0})};
  Fp top;
  top.l = detail::kModulus;
  top.l[0] -= 1;  // p - 1 as raw limbs: a valid Montgomery operand
  values.push_back(top);
  for (int i = 0; i < 16; ++i) values.push_back(random_fp());
  // Each unreduced sum with its reduced value.
  std::vector<std::pair<Fp, Fp>> sums = {{detail::add_unreduced(top, top), top + top},
                                         {detail::add_unreduced(top, kFpOne), top + kFpOne}};
  for (int i = 0; i < 4; ++i) {
    Fp x = random_fp(), y = random_fp();
    sums.emplace_back(detail::add_unreduced(x, y), x + y);
  }
  for (const auto& [unreduced, reduced] : sums) values.push_back(unreduced);
  // The lazy products (no final subtraction) stay below 2p, so they feed
  // further products, and agree with the full ones once reduced.
  auto reduced = [](Fp lazy) {
    Fp twice_p = detail::add_unreduced(Fp{detail::kModulus}, Fp{detail::kModulus});
    std::uint64_t diff[6];
    EXPECT_EQ(detail::sub_limbs(diff, lazy.l.data(), twice_p.l.data()), 1u) << "not below 2p";
    detail::reduce_once(lazy);
    return lazy;
  };
  for (const Fp& a : values) {
    for (const Fp& b : values) {
      Fp portable = detail::mul_portable(a, b);
      EXPECT_EQ(portable, a * b);
      EXPECT_EQ(reduced(detail::mul_portable_lazy(a, b)), portable);
#ifdef MORV_BLS_HAVE_MULX_ASM
      if (detail::cpu_has_mulx()) {
        EXPECT_EQ(detail::mul_mulx(a, b), portable);
        EXPECT_EQ(detail::mul_mulx_lazy(a, b), detail::mul_portable_lazy(a, b));
      }
#endif
    }
  }
  for (const auto& [unreduced, reduced] : sums) {
    for (const Fp& b : values) EXPECT_EQ(unreduced * b, reduced * b);
  }
}

TEST_F(FieldTest, CyclotomicSquaringsMatchSquareInTheSubgroup) {
  std::vector<Fp12> elements;
  for (int i = 0; i < 4; ++i) {
    Fp12 f = random_fp12();
    // f^((p^6 - 1)(p^2 + 1)) lies in the cyclotomic subgroup.
    Fp12 g = detail::conjugate(f) * detail::inverse_vartime(f);
    elements.push_back(detail::frobenius2(g) * g);
  }
  std::vector<detail::Fp12Compressed> compressed;
  for (const Fp12& g : elements) {
    Fp12 sq = detail::square(g);
    EXPECT_EQ(detail::cyclotomic_square(g), sq);
    detail::Fp12Compressed c = detail::compressed_square(detail::compress(g));
    detail::Fp12Compressed want = detail::compress(sq);
    EXPECT_TRUE(c.h0 == want.h0 && c.g2 == want.g2 && c.g1 == want.g1 && c.h2 == want.h2);
    compressed.push_back(detail::compress(g));
  }
  // Recovery of all at once, and its refusal when a divisor h0 is 0, as for 1.
  std::vector<Fp12> recovered(elements.size());
  ASSERT_TRUE(detail::decompress(compressed, recovered));
  EXPECT_EQ(recovered, elements);
  compressed.push_back(detail::compress(detail::kFp12One));
  recovered.assign(compressed.size(), Fp12{});
  EXPECT_FALSE(detail::decompress(compressed, recovered));
  EXPECT_EQ(recovered[0], Fp12{});
}

TEST_F(FieldTest, Fp2SquareRootsOfEveryShape) {
  // Squares with both parts set, a zero imaginary part (square and non-square
  // real part) and a zero real part.
  for (int i = 0; i < 8; ++i) {
    Fp a = random_fp();
    for (Fp2 x : {random_fp2(), Fp2{a, Fp{}}, Fp2{Fp{}, a}}) {
      Fp2 sq = detail::square(x), r;
      ASSERT_TRUE(detail::sqrt(sq, r));
      EXPECT_EQ(detail::square(r), sq);
      EXPECT_TRUE(detail::is_square(sq));
      // xi times a square is not a square.
      EXPECT_FALSE(detail::sqrt(detail::mul_by_xi(sq), r));
    }
  }
}

TEST_F(FieldTest, PairedExponentiationsMatchSingleOnes) {
  // Pairs mixing a square with both parts set, a zero imaginary part (which
  // takes the separate path), a non-square and zero, through each kernel.
  Fp a = random_fp();
  Fp2 full = detail::square(random_fp2());
  std::vector<Fp2> values = {full, detail::square(Fp2{a, Fp{}}), detail::mul_by_xi(full), Fp2{},
                             detail::square(random_fp2())};
  for_each_kernel([&](const char* kernel) {
    SCOPED_TRACE(kernel);
    for (const Fp2& x : values) {
      for (const Fp2& y : values) {
        std::array<Fp, 2> n{detail::norm(x), detail::norm(y)};
        std::array<Fp, 2> c = detail::sqrt_candidates(n);
        EXPECT_EQ(c[0], detail::sqrt_candidate(n[0]));
        EXPECT_EQ(c[1], detail::sqrt_candidate(n[1]));
        std::array<Fp2, 2> roots{};
        std::array<bool, 2> found = detail::sqrt_given_norm_roots({x, y}, c, roots);
        for (int k = 0; k < 2; ++k) {
          const Fp2& v = k == 0 ? x : y;
          Fp2 single{};
          bool single_found = detail::sqrt_given_norm_root(v, c[k], single);
          EXPECT_EQ(found[k], single_found);
          EXPECT_EQ(found[k], detail::is_square(v));
          if (found[k]) {
            EXPECT_EQ(roots[k], single);
            EXPECT_EQ(detail::square(roots[k]), v);
          }
        }
      }
    }
  });
}

TEST_F(FieldTest, NonSquaresAreDetected) {
  // -1 is not a square in Fp (p = 3 mod 4); xi = 1 + i is not a square in Fp2.
  Fp r;
  EXPECT_FALSE(detail::is_square(-kFpOne));
  EXPECT_FALSE(detail::sqrt(-kFpOne, r));
  Fp2 s;
  EXPECT_FALSE(detail::is_square(Fp2{kFpOne, kFpOne}));
  EXPECT_FALSE(detail::sqrt(Fp2{kFpOne, kFpOne}, s));
  // -1 is a square in Fp2: i.
  EXPECT_TRUE(detail::sqrt(Fp2{-kFpOne, Fp{}}, s));
  EXPECT_EQ(detail::square(s), (Fp2{-kFpOne, Fp{}}));
}

}  // namespace
}  // namespace morv::bls::test
