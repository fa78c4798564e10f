#pragma once
// Where a reward-chain block's signage point and infusion point lie in its
// sub-slot, from its proof of space. Pure; thread-safe.

#include <cstdint>
#include <utility>

#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/reward_chain_block.hpp"

namespace morv::timelord {

// (signage-point iterations, infusion-point iterations), both counted from
// the start of the sub-slot. Throws ValueError when the block claims no
// signage-point VDF at a non-zero signage point index, when its proof of
// space yields no quality, or when the iteration arithmetic refuses the
// values: the block is invalid.
std::pair<std::uint64_t, std::uint64_t> iters_from_block(const ConsensusConstants& constants,
                                                         const RewardChainBlockUnfinished& block,
                                                         std::uint64_t sub_slot_iters, std::uint64_t difficulty);
std::pair<std::uint64_t, std::uint64_t> iters_from_block(const ConsensusConstants& constants,
                                                         const RewardChainBlock& block, std::uint64_t sub_slot_iters,
                                                         std::uint64_t difficulty);

}  // namespace morv::timelord
