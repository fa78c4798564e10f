#include "morv/consensus/weight_proof_sampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace morv {
namespace {

using u128 = unsigned __int128;

bytes32 counting_seed() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  return bytes32(seed);
}

u128 from_hex(const char* hex) {
  u128 v = 0;
  for (const char* p = hex; *p != 0; ++p) {
    const int d = *p <= '9' ? *p - '0' : *p - 'a' + 10;
    v = (v << 4) | static_cast<u128>(d);
  }
  return v;
}

u128 from_decimal(const char* text) {
  u128 v = 0;
  for (const char* p = text; *p != 0; ++p) v = v * 10 + static_cast<u128>(*p - '0');
  return v;
}

std::vector<HeaderBlock> recent_chain(u128 first_weight, u128 last_weight) {
  std::vector<HeaderBlock> chain(2);
  chain[0].reward_chain_block.weight = uint128(first_weight);
  chain[1].reward_chain_block.weight = uint128(last_weight);
  return chain;
}

// The generator's draws are part of the peer protocol: these are the values
// of the standard MT19937 with init_by_array seeding and 53-bit reals.
TEST(WeightProofSampling, GeneratorDrawsTheKnownValues) {
  WeightProofRng rng(counting_seed());
  EXPECT_EQ(rng.random(), 0x1.eb27dad442eebp-1);
  EXPECT_EQ(rng.random(), 0x1.cf0b4a024b855p-1);
  EXPECT_EQ(rng.random(), 0x1.4f16ff1ad13e3p-1);

  WeightProofRng below(counting_seed());
  std::vector<std::uint32_t> got;
  for (std::uint32_t n : {1u, 2u, 3u, 7u, 100u, 1000u, 2147483653u}) got.push_back(below.randbelow(n));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 0, 2, 3, 71, 228, 1650940804}));
}

// a / b rounded once: dividing the two integers converted to doubles rounds
// three times and differs in the last place for the last two.
TEST(WeightProofSampling, RatioIsRoundedOnce) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  const Case cases[] = {
      {"1", "3", 0x1.5555555555555p-2},
      {"ffffffffffffffffffffffffffffffff", "3", 0x1.5555555555555p+126},
      {"c9f2c9cd04674edea40000007", "39c7245855e8868296afb800000001", 0x1.bf647612f3696p-19},
      {"40000000000001", "2", 0x1p+53},                  // a tie: to even
      {"40000000000003", "2", 0x1.0000000000001p+53},    // a tie: to even, upwards
      {"1", "ffffffffffffffffffffffffffffffff", 0x1p-128},
      {"ffffffffffffffffffffffffffffffff", "1", 0x1p+128},
      {"3039", "3039", 1.0},
      {"0", "7", 0.0},
      {"d4641a62332553fc1ea36f17fd374", "51cfb10f62827688de6a16a3c", 0x1.4c4d4b67667e4p+17},
      {"687c96377b9aa2bb2edb20035b7399", "dea959c212e9c82b1478c281e", 0x1.e0864e18ac9fcp+18},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(correctly_rounded_ratio(from_hex(c.a), from_hex(c.b)), c.expected) << c.a << " / " << c.b;
  }
  EXPECT_THROW(correctly_rounded_ratio(1, 0), std::invalid_argument);
}

struct WeightsCase {
  const char* name;
  bytes32 seed;
  u128 first, last, total;
  std::size_t draws;
  std::vector<const char*> lowest;  // the three lowest weights
  const char* highest;              // the highest weight
  std::uint64_t sum_mod_2_64;
};

// Golden (seed, delta, total) -> weights: the draws, their order and the
// libm logarithm and power of this architecture. Builds for another
// architecture must pass these before they may serve or check proofs.
TEST(WeightProofSampling, WeightsForSamplingAreTheKnownOnes) {
  std::array<std::uint8_t, 32> seven_bytes{};
  seven_bytes.fill(7);
  const bytes32 sevens(seven_bytes);
  const WeightsCase cases[] = {
      {"three percent recent", counting_seed(), from_decimal("970000000000"), from_decimal("1000000000000"),
       from_decimal("1000000000000"), 315, {"7711099199", "30795397411", "31020842799"}, "969511987276",
       218833954892687ull},
      {"wide weights", sevens, u128{1} << 100, (u128{1} << 100) + 12345678901234567, (u128{1} << 101) + 3, 3261,
       {"62737372457380077968258236416", "74520901347470464298680057856", "75896093120783460704865746944"},
       "2535301200456446418094431141888", 11574813992295596032ull},
  };
  for (const WeightsCase& c : cases) {
    WeightProofRng rng(c.seed);
    const std::vector<HeaderBlock> chain = recent_chain(c.first, c.last);
    const SamplingWeights got = get_weights_for_sampling(rng, uint128(c.total), chain);
    ASSERT_TRUE(got.valid) << c.name;
    ASSERT_TRUE(got.weights) << c.name;
    const std::vector<uint128>& w = *got.weights;
    ASSERT_EQ(w.size(), c.draws) << c.name;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(w[i].value(), from_decimal(c.lowest[i])) << c.name << " " << i;
    EXPECT_EQ(w.back().value(), from_decimal(c.highest)) << c.name;
    EXPECT_TRUE(std::is_sorted(w.begin(), w.end())) << c.name;
    std::uint64_t sum = 0;
    for (const uint128& x : w) sum += static_cast<std::uint64_t>(x.value());
    EXPECT_EQ(sum, c.sum_mod_2_64) << c.name;
  }
}

TEST(WeightProofSampling, HalfTheWeightRecentSamplesEverything) {
  WeightProofRng rng(counting_seed());
  for (u128 first : {u128{0} + 1, u128{500}}) {
    const std::vector<HeaderBlock> chain = recent_chain(first, 1000);
    const SamplingWeights got = get_weights_for_sampling(rng, uint128(1000), chain);
    EXPECT_TRUE(got.valid);
    EXPECT_FALSE(got.weights) << "first weight " << static_cast<std::uint64_t>(first);
  }
}

// Numbers no honest chain gives are refused, never converted: weights that
// decrease, a total of zero, a recent chain without weight (p = 1, infinitely
// many draws), one holding all the weight (a division by zero), and draws
// that round up to 2^128.
TEST(WeightProofSampling, ImpossibleWeightsAreRefused) {
  struct Case {
    const char* name;
    u128 first, last, total;
  };
  const u128 max = ~u128{0};
  const Case cases[] = {
      {"decreasing", 1000, 999, 1000}, {"zero total", 0, 0, 0},        {"no recent weight", 1000, 1000, 1000},
      {"all recent", 0, 1000, 1000},   {"draws reach 2^128", 1, 2, max},
  };
  for (const Case& c : cases) {
    WeightProofRng rng(counting_seed());
    const std::vector<HeaderBlock> chain = recent_chain(c.first, c.last);
    EXPECT_FALSE(get_weights_for_sampling(rng, uint128(c.total), chain).valid) << c.name;
  }
  WeightProofRng rng(counting_seed());
  EXPECT_FALSE(get_weights_for_sampling(rng, uint128(1000), {}).valid);
}

TEST(WeightProofSampling, SubEpochIsSampledWhenAWeightLiesStrictlyInside) {
  const std::optional<std::vector<uint128>> weights = std::vector<uint128>{uint128(10), uint128(20), uint128(30)};
  struct Case {
    int start, end;
    bool sampled;
  };
  const Case cases[] = {
      {0, 5, false},   {5, 15, true},   {10, 20, false},  // the ends are not inside
      {20, 21, false}, {19, 21, true},  {30, 100, false}, {25, 40, true}, {31, 40, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_sub_epoch(uint128(c.start), uint128(c.end), weights), c.sampled) << c.start << ".." << c.end;
  }
  EXPECT_TRUE(sample_sub_epoch(uint128(0), uint128(1), std::nullopt));
}

}  // namespace
}  // namespace morv
