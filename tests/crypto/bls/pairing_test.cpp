// The pairing: bilinearity, non-degeneracy, order r, and the shared final
// exponentiation of a product.

#include "morv/crypto/bls/pairing.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.hpp"

namespace morv::bls::test {
namespace {

using namespace detail;

constexpr std::uint64_t kOrder[4] = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL,
                                     0x73eda753299d7d48ULL};

Fp12 pow(const Fp12& f, std::span<const std::uint64_t> k) {
  Fp12 acc = kFp12One;
  for (std::size_t limb = k.size(); limb-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) {
      acc = square(acc);
      if ((k[limb] >> bit) & 1) acc = acc * f;
    }
  }
  return acc;
}

template <class F>
Affine<F> times(const Affine<F>& p, std::uint64_t k) {
  return to_affine(mul_vartime(to_jacobian(p), std::span<const std::uint64_t>(&k, 1)));
}

TEST(PairingTest, IsBilinearAndNonDegenerate) {
  G1Affine p = g1_generator();
  G2Affine q = g2_generator();
  Fp12 e = pairing(p, q);
  EXPECT_FALSE(e == kFp12One);
  EXPECT_EQ(pow(e, kOrder), kFp12One);
  struct Case {
    std::uint64_t a, b;
  };
  for (const auto& c : {Case{2, 3}, Case{5, 1}, Case{1, 7}, Case{0xdeadbeef12345ULL, 0x1234567}}) {
    Fp12 lhs = pairing(times(p, c.a), times(q, c.b));
    u128 ab = static_cast<u128>(c.a) * c.b;
    const std::uint64_t k[2] = {static_cast<std::uint64_t>(ab), static_cast<std::uint64_t>(ab >> 64)};
    EXPECT_EQ(lhs, pow(e, k)) << c.a << " " << c.b;
  }
}

TEST(PairingTest, IdentityPairsToOne) {
  EXPECT_EQ(pairing(G1Affine{}, g2_generator()), kFp12One);
  EXPECT_EQ(pairing(g1_generator(), G2Affine{}), kFp12One);
  EXPECT_EQ(final_exponentiation(miller_loop({})), kFp12One);
}

TEST(PairingTest, ProductSharesOneFinalExponentiation) {
  G1Affine p = g1_generator();
  G2Affine q = g2_generator();
  G1Affine p3 = times(p, 3);
  G2Affine q5 = times(q, 5);
  // e(3P, 5Q) * e(-15P, Q) = 1, and the product equals the product of the
  // separate pairings.
  std::vector<std::pair<G1Affine, G2Affine>> pairs = {{p3, q5}, {neg(times(p, 15)), q}};
  EXPECT_EQ(final_exponentiation(miller_loop(pairs)), kFp12One);
  std::vector<std::pair<G1Affine, G2Affine>> pairs2 = {{p3, q5}, {p, q}, {G1Affine{}, q}};
  EXPECT_EQ(final_exponentiation(miller_loop(pairs2)), pairing(p3, q5) * pairing(p, q));
}

TEST(PairingTest, MillerLoopsOfManyPairsMatchThePowerOfOnePairing) {
  // Loops of few pairs and of many take different paths; every count up to
  // well past the switch, with an identity pair among them, must give
  // e(P, Q)^(sum a_i b_i) for the pairs ([a_i]P, [b_i]Q).
  G1Affine p = g1_generator();
  G2Affine q = g2_generator();
  for_each_kernel([&](const char* kernel) {
    Fp12 e = pairing(p, q);
    std::vector<std::pair<G1Affine, G2Affine>> pairs = {{G1Affine{}, q}};
    std::uint64_t exponent = 0;
    for (std::uint64_t i = 1; i <= 20; ++i) {
      pairs.emplace_back(times(p, i), times(q, 2 * i + 3));
      exponent += i * (2 * i + 3);
      EXPECT_EQ(final_exponentiation(miller_loop(pairs)), pow(e, {&exponent, 1})) << kernel << ", " << i << " pairs";
    }
    // And the product that cancels: one more pair (-[sum]P, Q).
    pairs.emplace_back(neg(times(p, exponent)), q);
    EXPECT_EQ(final_exponentiation(miller_loop(pairs)), kFp12One) << kernel;
  });
}

}  // namespace
}  // namespace morv::bls::test
