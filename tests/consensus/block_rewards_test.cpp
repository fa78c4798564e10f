/*
 * Checks the reward amounts by height, the parent ids given to reward coins, and the list of coins
 * a transaction block pays out. Expected amounts and parent ids are written out by hand, and the
 * claims test then builds its expected coins with the functions checked before it. That test makes
 * a five-block chain, edits its records and then takes a BlockCache from them to ask for claims.
 */
#include "morv/consensus/block_rewards.hpp"

#include <gtest/gtest.h>

#include "test_chain.hpp"

namespace morv {
namespace {

TEST(BlockRewards, ScheduleHalvesEveryThreeYears) {
  struct Row {
    std::uint32_t height;
    std::uint64_t pool;
    std::uint64_t farmer;
  };
  // Rows sit on both sides of a step. 3 * 365 days of 4608 blocks make 5'045'760, so 5'045'759
  // still pays the full amount and 5'045'760 half. Height 4'000'000'000 pays the same as
  // 20'183'040, so the halving stops after four steps.
  const Row rows[] = {
      {0, 18'375'000'000'000'000'000u, 2'625'000'000'000'000'000u},
      {1, 1'750'000'000'000, 250'000'000'000},
      {5'045'759, 1'750'000'000'000, 250'000'000'000},
      {5'045'760, 875'000'000'000, 125'000'000'000},
      {10'091'519, 875'000'000'000, 125'000'000'000},
      {10'091'520, 437'500'000'000, 62'500'000'000},
      {15'137'280, 218'750'000'000, 31'250'000'000},
      {20'183'039, 218'750'000'000, 31'250'000'000},
      {20'183'040, 109'375'000'000, 15'625'000'000},
      {4'000'000'000, 109'375'000'000, 15'625'000'000},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(calculate_pool_reward(uint32(r.height)), r.pool) << r.height;
    EXPECT_EQ(calculate_base_farmer_reward(uint32(r.height)), r.farmer) << r.height;
  }
}

TEST(BlockRewards, CoinParentsNameTheHeight) {
  Bytes challenge(32);
  // The bytes 1 to 32 all differ, so the result shows which half of the challenge went into an id.
  for (std::size_t i = 0; i < 32; ++i) challenge[i] = static_cast<std::uint8_t>(i + 1);
  const bytes32 gc(challenge);
  const bytes32 pool = pool_parent_id(uint32(1), gc);
  const bytes32 farmer = farmer_parent_id(uint32(0x01020304), gc);
  Bytes expected_pool(challenge.begin(), challenge.begin() + 16);
  expected_pool.resize(32, 0);
  expected_pool[31] = 1;
  EXPECT_EQ(pool, bytes32(expected_pool));
  Bytes expected_farmer(challenge.begin() + 16, challenge.end());
  expected_farmer.resize(32, 0);
  // The height fills the tail in big-endian order: 0x01020304 must end up as 1, 2, 3, 4.
  expected_farmer[28] = 1;
  expected_farmer[29] = 2;
  expected_farmer[30] = 3;
  expected_farmer[31] = 4;
  EXPECT_EQ(farmer, bytes32(expected_farmer));

  const bytes32 ph(Bytes(32, 0xab));
  EXPECT_EQ(create_pool_coin(uint32(1), ph, uint64(7), gc), (Coin{pool, ph, uint64(7)}));
  EXPECT_EQ(create_farmer_coin(uint32(0x01020304), ph, uint64(8), gc), (Coin{farmer, ph, uint64(8)}));
}

TEST(BlockRewards, ClaimsOfTheBlocksSinceTheTransactionBlockBefore) {
  const ConsensusConstants& c = default_constants();
  // Heights 0 and 4 are transaction blocks, 1 to 3 are not.
  test::ChainMaps m = test::make_chain({.length = 5}, c.GENESIS_CHALLENGE);
  for (auto& [hash, r] : m.blocks) {
    r.pool_puzzle_hash = test::fake_hash(9, r.height.value());
    r.farmer_puzzle_hash = test::fake_hash(10, r.height.value());
    if (r.height == 0 || r.height == 4) {
      r.fees = uint64(r.height.value() + 100);
    } else {
      // Without a timestamp a record is no transaction block, so the walk back from height 4 goes
      // through 3, 2 and 1.
      r.timestamp.reset();
    }
  }
  const BlockCache chain = m.cache();
  const BlockRecord& p = chain.height_to_block_record(uint32(4));
  const std::vector<Coin> claims = get_reward_claims(c, chain, p);
  // Two coins for each of the heights 4, 3, 2 and 1; height 0 is a transaction block and ends the
  // walk.
  ASSERT_EQ(claims.size(), 8u);
  const std::uint64_t pool = calculate_pool_reward(uint32(1)).value();
  const std::uint64_t farmer = calculate_base_farmer_reward(uint32(1)).value();
  EXPECT_EQ(claims[0], create_pool_coin(uint32(4), p.pool_puzzle_hash, uint64(pool), c.GENESIS_CHALLENGE));
  EXPECT_EQ(claims[1], create_farmer_coin(uint32(4), p.farmer_puzzle_hash, uint64(farmer + 104), c.GENESIS_CHALLENGE));
  // The order is newest block first: height 3 at indexes 2 and 3, height 1 at 6 and 7.
  for (std::uint32_t h = 3, i = 2; h >= 1; --h, i += 2) {
    const BlockRecord& r = chain.height_to_block_record(uint32(h));
    EXPECT_EQ(claims[i], create_pool_coin(uint32(h), r.pool_puzzle_hash, uint64(pool), c.GENESIS_CHALLENGE));
    EXPECT_EQ(claims[i + 1], create_farmer_coin(uint32(h), r.farmer_puzzle_hash, uint64(farmer), c.GENESIS_CHALLENGE));
  }

  // The genesis block's claims carry the pre-farm and its fees.
  const BlockRecord& g = chain.height_to_block_record(uint32(0));
  const std::vector<Coin> first = get_reward_claims(c, chain, g);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].amount, calculate_pool_reward(uint32(0)));
  EXPECT_EQ(first[1].amount.value(), calculate_base_farmer_reward(uint32(0)).value() + 100);

  // Only a transaction block's record can be the one before.
  EXPECT_THROW(get_reward_claims(c, chain, chain.height_to_block_record(uint32(2))), std::logic_error);
}

}  // namespace
}  // namespace morv
