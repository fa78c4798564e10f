#pragma once
// Payload records between full node and farmer. The records that carry
// signatures or proofs of space join this header when those types can be
// record fields. Values; share freely.

#include "morv/util/streamable.hpp"

namespace morv {

struct NewSignagePoint {
  bytes32 challenge_hash;
  bytes32 challenge_chain_sp;
  bytes32 reward_chain_sp;
  uint64 difficulty;
  uint64 sub_slot_iters;
  uint8 signage_point_index;
  MORV_STREAMABLE(NewSignagePoint, challenge_hash, challenge_chain_sp, reward_chain_sp, difficulty, sub_slot_iters,
                  signage_point_index)
};

struct RequestSignedValues {
  bytes32 quality_string;
  bytes32 foliage_block_data_hash;
  bytes32 foliage_transaction_block_hash;
  MORV_STREAMABLE(RequestSignedValues, quality_string, foliage_block_data_hash, foliage_transaction_block_hash)
};

struct FarmingInfo {
  bytes32 challenge_hash;
  bytes32 sp_hash;
  uint64 timestamp;
  uint32 passed;
  uint32 proofs;
  uint32 total_plots;
  uint64 lookup_time;
  MORV_STREAMABLE(FarmingInfo, challenge_hash, sp_hash, timestamp, passed, proofs, total_plots, lookup_time)
};

}  // namespace morv
