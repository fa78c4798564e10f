/*
 * Computes block rewards and the coins that pay them. Amounts depend on height alone, and coin
 * parents on height and the genesis challenge, so anyone can derive the same coins.
 * get_reward_claims joins the two while walking back from a transaction block.
 */
#include "morv/consensus/block_rewards.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace morv {
namespace {

// The pre-farm of 21 million zunt, split 7/8 to the pool and 1/8 to the farmer.
constexpr std::uint64_t kPrefarmPool = 18'375'000'000'000'000'000u;
constexpr std::uint64_t kPrefarmFarmer = 2'625'000'000'000'000'000u;

// The share of a block's reward at `height`, in grints, given the pool's or
// the farmer's amounts per period: the pre-farm at height 0, then one amount
// for each three-year period, the last one for ever.
uint64 reward_at(uint32 height, std::uint64_t prefarm, const std::uint64_t (&per_period)[5]) {
  const std::uint64_t h = height.value();
  if (h == 0) return uint64(prefarm);
  // Integer division changes the amount exactly at a multiple of three years' blocks: the block
  // before it still gets the old one. The cap at 4 keeps the index inside the table.
  const std::uint64_t period = std::min<std::uint64_t>(h / (3 * std::uint64_t{kBlocksPerYear}), 4);
  return uint64(per_period[period]);
}

bytes32 parent_id(std::size_t genesis_offset, uint32 block_height, const bytes32& genesis_challenge) {
  std::array<std::uint8_t, 32> id{};
  // The offset picks one half of the genesis challenge, which tells pool from farmer parents at
  // the same height. The height fills the last four bytes: 258 is 0x0102, so bytes 30 and 31
  // become 01 and 02.
  std::copy_n(genesis_challenge.begin() + genesis_offset, 16, id.begin());
  const std::uint32_t h = block_height.value();
  for (int i = 0; i < 4; ++i) id[31 - i] = static_cast<std::uint8_t>(h >> (8 * i));
  return bytes32(id);
}

}  // namespace

uint64 calculate_pool_reward(uint32 height) {
  // 7/8 of 2, 1, 1/2, 1/4 and 1/8 zunt.
  static constexpr std::uint64_t kPool[5] = {1'750'000'000'000, 875'000'000'000, 437'500'000'000, 218'750'000'000,
                                             109'375'000'000};
  return reward_at(height, kPrefarmPool, kPool);
}

uint64 calculate_base_farmer_reward(uint32 height) {
  static constexpr std::uint64_t kFarmer[5] = {250'000'000'000, 125'000'000'000, 62'500'000'000, 31'250'000'000,
                                               15'625'000'000};
  return reward_at(height, kPrefarmFarmer, kFarmer);
}

bytes32 pool_parent_id(uint32 block_height, const bytes32& genesis_challenge) {
  return parent_id(0, block_height, genesis_challenge);
}

bytes32 farmer_parent_id(uint32 block_height, const bytes32& genesis_challenge) {
  return parent_id(16, block_height, genesis_challenge);
}

Coin create_pool_coin(uint32 block_height, const bytes32& puzzle_hash, uint64 reward,
                      const bytes32& genesis_challenge) {
  return Coin{pool_parent_id(block_height, genesis_challenge), puzzle_hash, reward};
}

Coin create_farmer_coin(uint32 block_height, const bytes32& puzzle_hash, uint64 reward,
                        const bytes32& genesis_challenge) {
  return Coin{farmer_parent_id(block_height, genesis_challenge), puzzle_hash, reward};
}

// The order is part of the result, because the claims are hashed within the transactions info:
// pool before farmer, and heights descending.
std::vector<Coin> get_reward_claims(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                    const BlockRecord& prev_transaction_block) {
  const BlockRecord& p = prev_transaction_block;
  if (!p.is_transaction_block() || !p.fees) {
    throw std::logic_error("reward claims need a transaction block record with its fees");
  }
  const bytes32& genesis = constants.GENESIS_CHALLENGE;
  std::vector<Coin> claims{
      create_pool_coin(p.height, p.pool_puzzle_hash, calculate_pool_reward(p.height), genesis),
      create_farmer_coin(p.height, p.farmer_puzzle_hash,
                         checked_add<uint64>(calculate_base_farmer_reward(p.height), *p.fees), genesis)};
  // Genesis has no parent record to look up; its prev_hash is the genesis challenge.
  if (p.height > 0) {
    const BlockRecord* curr = &chain.block_record(p.prev_hash);
    // Stops before the earlier transaction block, whose reward was claimed already. With
    // transaction blocks at 10 and 13, the claims cover 13, 12 and 11, six coins, and the fees go
    // to the farmer of 13.
    while (!curr->is_transaction_block()) {
      claims.push_back(create_pool_coin(curr->height, curr->pool_puzzle_hash, calculate_pool_reward(curr->height),
                                        genesis));
      claims.push_back(create_farmer_coin(curr->height, curr->farmer_puzzle_hash,
                                          calculate_base_farmer_reward(curr->height), genesis));
      curr = &chain.block_record(curr->prev_hash);
    }
  }
  return claims;
}

}  // namespace morv
