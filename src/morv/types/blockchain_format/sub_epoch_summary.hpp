#pragma once
// The summary a challenge-chain sub-slot commits to at a sub-epoch boundary.
// Summaries form a hash chain starting from the genesis challenge.

#include <optional>

#include "morv/util/streamable.hpp"

namespace morv {

struct SubEpochSummary {
  bytes32 prev_subepoch_summary_hash;
  bytes32 reward_chain_hash;  // the last reward-chain sub-slot hash of the sub-epoch
  uint8 num_blocks_overflow;
  std::optional<uint64> new_difficulty;  // present only at an epoch boundary
  std::optional<uint64> new_sub_slot_iters;
  MORV_STREAMABLE(SubEpochSummary, prev_subepoch_summary_hash, reward_chain_hash, num_blocks_overflow,
                  new_difficulty, new_sub_slot_iters)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(SubEpochSummary)
}  // namespace morv
