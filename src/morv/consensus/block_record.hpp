#pragma once
// The compact summary of a block on which all chain arithmetic works. Kept
// in memory by every chain and stored beside each block; never hashed into
// the chain. Immutable value; thread-safe to share.

#include <optional>
#include <vector>

#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/classgroup.hpp"
#include "morv/types/blockchain_format/sub_epoch_summary.hpp"
#include "morv/types/coin.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct BlockRecord {
  bytes32 header_hash;
  bytes32 prev_hash;  // the genesis challenge for the genesis block
  uint32 height;
  uint128 weight;
  uint128 total_iters;
  uint8 signage_point_index;
  ClassgroupElement challenge_vdf_output;
  std::optional<ClassgroupElement> infused_challenge_vdf_output;
  bytes32 reward_infusion_new_challenge;
  bytes32 challenge_block_info_hash;
  uint64 sub_slot_iters;
  bytes32 pool_puzzle_hash;
  bytes32 farmer_puzzle_hash;
  uint64 required_iters;
  uint8 deficit;
  bool overflow = false;
  uint32 prev_transaction_block_height;
  std::optional<uint64> timestamp;  // present exactly for transaction blocks
  std::optional<bytes32> prev_transaction_block_hash;
  std::optional<uint64> fees;
  std::optional<std::vector<Coin>> reward_claims_incorporated;
  std::optional<std::vector<bytes32>> finished_challenge_slot_hashes;
  std::optional<std::vector<bytes32>> finished_infused_challenge_slot_hashes;
  std::optional<std::vector<bytes32>> finished_reward_slot_hashes;
  std::optional<SubEpochSummary> sub_epoch_summary_included;
  MORV_STREAMABLE(BlockRecord, header_hash, prev_hash, height, weight, total_iters, signage_point_index,
                  challenge_vdf_output, infused_challenge_vdf_output, reward_infusion_new_challenge,
                  challenge_block_info_hash, sub_slot_iters, pool_puzzle_hash, farmer_puzzle_hash, required_iters,
                  deficit, overflow, prev_transaction_block_height, timestamp, prev_transaction_block_hash, fees,
                  reward_claims_incorporated, finished_challenge_slot_hashes,
                  finished_infused_challenge_slot_hashes, finished_reward_slot_hashes, sub_epoch_summary_included)

  bool is_transaction_block() const { return timestamp.has_value(); }
  bool first_in_sub_slot() const { return finished_challenge_slot_hashes.has_value(); }
  bool is_challenge_block(const ConsensusConstants& constants) const;
  uint64 sp_iters(const ConsensusConstants& constants) const;
  uint64 ip_iters(const ConsensusConstants& constants) const;
  // Start of the sub-slot that holds the infusion point.
  uint128 ip_sub_slot_total_iters(const ConsensusConstants& constants) const;
  // Start of the sub-slot that holds the signage point (one earlier for an
  // overflow block).
  uint128 sp_sub_slot_total_iters(const ConsensusConstants& constants) const;
  uint128 sp_total_iters(const ConsensusConstants& constants) const;
};

// What the mempool needs of a peak; BlockRecord satisfies it.
template <class B>
concept BlockRecordProtocol = requires(const B& b) {
  { b.header_hash } -> std::convertible_to<bytes32>;
  { b.height } -> std::convertible_to<uint32>;
  { b.timestamp } -> std::convertible_to<std::optional<uint64>>;
  { b.prev_transaction_block_height } -> std::convertible_to<uint32>;
  { b.prev_transaction_block_hash } -> std::convertible_to<std::optional<bytes32>>;
  { b.is_transaction_block() } -> std::convertible_to<bool>;
};
static_assert(BlockRecordProtocol<BlockRecord>);

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(BlockRecord)
}  // namespace morv
