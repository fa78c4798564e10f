#pragma once
// The reward schedule and the reward coins that transaction blocks pay out.
// Each block earns a pool reward (7/8) and a farmer reward (1/8); the farmer
// coin also carries the fees of a transaction block. A transaction block
// pays the rewards of the transaction block before it and of the
// non-transaction blocks in between. Pure; thread-safe.

#include <vector>

#include "morv/consensus/block_record.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/coin.hpp"

namespace morv {

// Blocks in a year: the schedule halves every three years after the first
// block; it stops halving after twelve.
inline constexpr std::uint32_t kBlocksPerYear = 1681920;

// Grints at a height; height 0 carries the whole pre-farm.
uint64 calculate_pool_reward(uint32 height);
uint64 calculate_base_farmer_reward(uint32 height);

// The parent ids of a block's reward coins: the first (pool) or last
// (farmer) 16 bytes of the genesis challenge, then the height as a 16-byte
// big-endian integer.
bytes32 pool_parent_id(uint32 block_height, const bytes32& genesis_challenge);
bytes32 farmer_parent_id(uint32 block_height, const bytes32& genesis_challenge);
Coin create_pool_coin(uint32 block_height, const bytes32& puzzle_hash, uint64 reward,
                      const bytes32& genesis_challenge);
Coin create_farmer_coin(uint32 block_height, const bytes32& puzzle_hash, uint64 reward,
                        const bytes32& genesis_challenge);

// The reward coins a transaction block pays when `prev_transaction_block` is
// the transaction block before it: that block's pool coin and farmer coin
// (base reward plus its fees), then, above height 0, the pool and farmer
// coins (base reward only) of every non-transaction block between it and the
// transaction block before it, nearest first.
std::vector<Coin> get_reward_claims(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                    const BlockRecord& prev_transaction_block);

}  // namespace morv
