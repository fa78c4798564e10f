#pragma once
// The sub-epoch summary a sub-slot must commit to, and the block record of a
// block. Pure over the constants and the chain's records.

#include <optional>

#include "morv/consensus/block_record.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/sub_epoch_summary.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"

namespace morv {

// The summary included at `blocks_included_height`; `prev_prev_block` is the
// record two blocks below that height (not read for the fixed summary of the
// first sub-epochs, where it may be null).
SubEpochSummary make_sub_epoch_summary(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                       uint32 blocks_included_height, const BlockRecord* prev_prev_block,
                                       std::optional<uint64> new_difficulty,
                                       std::optional<uint64> new_sub_slot_iters);

// The summary that an end of sub-slot after `block` must commit to, if any.
// With `can_finish_soon`, assumes the challenge period completes.
std::optional<SubEpochSummary> next_sub_epoch_summary(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain, uint64 required_iters,
                                                      const UnfinishedBlock& block, bool can_finish_soon = false);
std::optional<SubEpochSummary> next_sub_epoch_summary(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain, uint64 required_iters,
                                                      const FullBlock& block, bool can_finish_soon = false);

// The record of a block, from `full_block` when given, else `header_block`.
// A summary hash that does not match the rebuilt summary throws
// ValidationError with Err::INVALID_SUB_EPOCH_SUMMARY.
BlockRecord block_to_block_record(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                  uint64 required_iters, const FullBlock* full_block, const HeaderBlock* header_block,
                                  std::optional<uint64> sub_slot_iters = std::nullopt);

// Fills a record from a block and values computed elsewhere.
BlockRecord header_block_to_sub_block_record(const ConsensusConstants& constants, uint64 required_iters,
                                             const FullBlock& block, uint64 sub_slot_iters, bool overflow,
                                             uint8 deficit, uint32 prev_transaction_block_height,
                                             std::optional<SubEpochSummary> ses);
BlockRecord header_block_to_sub_block_record(const ConsensusConstants& constants, uint64 required_iters,
                                             const HeaderBlock& block, uint64 sub_slot_iters, bool overflow,
                                             uint8 deficit, uint32 prev_transaction_block_height,
                                             std::optional<SubEpochSummary> ses);

}  // namespace morv
