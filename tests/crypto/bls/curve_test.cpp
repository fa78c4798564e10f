// G1 and G2 arithmetic, subgroup membership and the compressed encoding.

#include <gtest/gtest.h>

#include <random>

#include "morv/crypto/bls/hash_to_curve.hpp"
#include "test_support.hpp"

namespace morv::bls::test {
namespace {

using namespace detail;

// The group order r, little-endian limbs.
constexpr std::uint64_t kOrder[4] = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL,
                                     0x73eda753299d7d48ULL};

const char* kG1GenCompressed =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
const char* kG2GenCompressed =
    "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
    "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8";

template <class F>
bool order_divides_r(const Affine<F>& p) {
  return is_identity(mul_vartime(to_jacobian(p), std::span<const std::uint64_t>(kOrder, 4)));
}

// A point on E(Fp) found from a small x; almost surely outside G1 (the
// cofactor is about 2^126).
G1Affine g1_point_off_subgroup() {
  for (std::uint64_t x = 1;; ++x) {
    Fp fx = fp_from_u64(x);
    Fp y;
    if (sqrt(square(fx) * fx + CurveB<Fp>::b, y)) return {fx, y, false};
  }
}

// A point of the twist outside G2: the map to the curve without cofactor
// clearing.
G2Affine g2_point_off_subgroup() { return to_affine(map_to_curve(Fp2{fp_from_u64(7), fp_from_u64(11)})); }

TEST(CurveTest, GeneratorsEncodeToTheirKnownForms) {
  std::uint8_t b1[48], b2[96];
  encode(g1_generator(), b1);
  encode(g2_generator(), b2);
  EXPECT_EQ(to_hex({b1, 48}), kG1GenCompressed);
  EXPECT_EQ(to_hex({b2, 96}), kG2GenCompressed);
  EXPECT_TRUE(is_on_curve(g1_generator()));
  EXPECT_TRUE(is_on_curve(g2_generator()));
  EXPECT_TRUE(order_divides_r(g1_generator()));
  EXPECT_TRUE(order_divides_r(g2_generator()));
}

TEST(CurveTest, SubgroupChecksAgreeWithMultiplicationByTheOrder) {
  G1Affine off1 = g1_point_off_subgroup();
  G2Affine off2 = g2_point_off_subgroup();
  ASSERT_TRUE(is_on_curve(off1));
  ASSERT_TRUE(is_on_curve(off2));
  struct G1Case {
    G1Affine p;
    bool in;
  };
  const std::uint64_t five[1] = {5};
  G1Affine five_g =
      to_affine(mul_vartime(to_jacobian(g1_generator()), std::span<const std::uint64_t>(five, 1)));
  for (const auto& c :
       {G1Case{g1_generator(), true}, G1Case{five_g, true}, G1Case{G1Affine{}, true}, G1Case{off1, false}}) {
    EXPECT_EQ(in_subgroup(c.p), c.in);
    EXPECT_EQ(order_divides_r(c.p), c.in);
  }
  struct G2Case {
    G2Affine p;
    bool in;
  };
  G2Affine cleared = to_affine(clear_cofactor(to_jacobian(off2)));
  for (const auto& c :
       {G2Case{g2_generator(), true}, G2Case{cleared, true}, G2Case{G2Affine{}, true}, G2Case{off2, false}}) {
    EXPECT_EQ(in_subgroup(c.p), c.in);
    EXPECT_EQ(order_divides_r(c.p), c.in);
  }
}

// a * m for a 256-bit a and a word m (the product stays below 2^256 here).
std::array<std::uint64_t, 4> times(const std::array<std::uint64_t, 4>& a, std::uint64_t m) {
  std::array<std::uint64_t, 4> r{};
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<u128>(a[i]) * m;
    r[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  return r;
}

TEST(CurveTest, SecretMultiplicationMatchesDoubleAndAdd) {
  // The endomorphism-split multiplication (complete formulas) against plain
  // double-and-add (Jacobian formulas), on scalars at the edges of its digits
  // in base |z|, at the ends of the range and at random.
  std::mt19937_64 rng(7);
  const std::array<std::uint64_t, 4> z1{kCurveZAbs, 0, 0, 0};
  const std::array<std::uint64_t, 4> z2 = times(z1, kCurveZAbs), z3 = times(z2, kCurveZAbs);
  std::vector<std::array<std::uint64_t, 4>> scalars = {
      {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {kCurveZAbs - 1, 0, 0, 0}, z1, z2, z3, {~0ULL, ~0ULL, 0, 0},
      {kOrder[0] - 1, kOrder[1], kOrder[2], kOrder[3]}};
  for (int i = 0; i < 6; ++i) scalars.push_back({rng(), rng(), rng(), rng() >> 2});
  auto check = [&](auto gen) {
    using F = decltype(gen.x);
    auto gj = to_jacobian(gen);
    for (const auto& k : scalars) {
      Scalar be;
      for (int i = 0; i < 32; ++i) be[31 - i] = static_cast<std::uint8_t>(k[i / 8] >> (8 * (i % 8)));
      Affine<F> ct = to_affine(mul_secret(gen, be));
      Affine<F> vt = to_affine(mul_vartime(gj, std::span<const std::uint64_t>(k.data(), 4)));
      EXPECT_EQ(ct.infinity, vt.infinity) << to_hex(be);
      if (!ct.infinity) {
        EXPECT_TRUE(ct.x == vt.x && ct.y == vt.y) << to_hex(be);
      }
    }
    // P + P through the general addition is a doubling; P + (-P) the identity.
    EXPECT_TRUE(equal(add(gj, gj), dbl(gj)));
    EXPECT_TRUE(is_identity(add(gj, neg(gj))));
    EXPECT_TRUE(equal(add(dbl(gj), gen), add(gj, dbl(gj))));
  };
  const std::uint64_t seven[1] = {7};
  check(g1_generator());
  check(to_affine(mul_vartime(to_jacobian(g1_generator()), std::span<const std::uint64_t>(seven, 1))));
  check(g2_generator());
  check(to_affine(mul_vartime(to_jacobian(g2_generator()), std::span<const std::uint64_t>(seven, 1))));
  check(G2Affine{});
}

TEST(CurveTest, BatchConversionMatchesOneByOne) {
  G2Jacobian g = to_jacobian(g2_generator());
  // Identities first, between and last, so that the running product skips them.
  std::vector<G2Jacobian> points = {G2Jacobian{}, dbl(g), add(dbl(g), g), G2Jacobian{}, dbl(dbl(g)),
                                    G2Jacobian{}};
  std::vector<G2Affine> batch = batch_to_affine<Fp2>(points);
  ASSERT_EQ(batch.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    G2Affine one = to_affine(points[i]);
    EXPECT_EQ(batch[i].infinity, one.infinity) << i;
    if (!one.infinity) {
      EXPECT_TRUE(batch[i].x == one.x && batch[i].y == one.y) << i;
    }
  }
  EXPECT_TRUE(batch_to_affine<Fp2>({}).empty());
}

TEST(CurveTest, EncodingRoundTripsAndRejectsMalformedBytes) {
  std::uint8_t b1[48];
  G1Affine p1 = to_affine(dbl(to_jacobian(g1_generator())));
  encode(p1, b1);
  G1Affine back1;
  ASSERT_EQ(decode(b1, back1), Decode::kOk);
  EXPECT_TRUE(back1.x == p1.x && back1.y == p1.y && !back1.infinity);
  // The negation differs in the sign flag alone.
  std::uint8_t nb[48];
  encode(neg(p1), nb);
  EXPECT_EQ(nb[0] ^ b1[0], 0x20);

  std::uint8_t b2[96];
  G2Affine p2 = to_affine(dbl(to_jacobian(g2_generator())));
  encode(p2, b2);
  G2Affine back2;
  ASSERT_EQ(decode(b2, back2), Decode::kOk);
  EXPECT_TRUE(back2.x == p2.x && back2.y == p2.y);

  std::string p_hex =
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab";
  std::string zeros(96, '0');
  struct Case {
    std::string hex;
    Decode want;
  };
  const Case g1_cases[] = {
      {"c0" + zeros.substr(2), Decode::kOk},                                // identity
      {"00" + std::string(kG1GenCompressed).substr(2), Decode::kBadFlags},  // uncompressed flag
      {"17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb",
       Decode::kBadFlags},
      {"e0" + zeros.substr(2), Decode::kBadFlags},             // infinity with sign
      {"c0" + zeros.substr(2, 92) + "01", Decode::kBadFlags},  // infinity with x bits
      {"c1" + zeros.substr(2), Decode::kBadFlags},
      {"9a" + p_hex.substr(2), Decode::kNotCanonical},  // x = p
      {"bf" + std::string(94, 'f'), Decode::kNotCanonical},
      {"80" + zeros.substr(2, 92) + "00", Decode::kOk},          // x = 0: (0, 2) is on E
      {"80" + zeros.substr(2, 92) + "01", Decode::kNotOnCurve},  // 1 + 4 is not a square
  };
  for (const auto& c : g1_cases) {
    Bytes b = hexstr_to_bytes(c.hex);
    ASSERT_EQ(b.size(), 48u);
    G1Affine out;
    EXPECT_EQ(decode(b.data(), out), c.want) << c.hex;
  }
}

}  // namespace
}  // namespace morv::bls::test
