#pragma once
// The challenge period's deficit, sub-epoch and epoch boundaries, and the
// re-targeting of difficulty and sub-slot iterations at an epoch boundary.
// Pure over the constants and the records reached through the chain;
// exact integer arithmetic with floor division.

#include <optional>
#include <utility>
#include <vector>

#include "morv/consensus/block_record.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"

namespace morv {

// The deficit of the block at `height` after `prev` (none at genesis), with
// `num_finished_sub_slots` sub-slots finished since `prev`'s infusion point.
uint8 calculate_deficit(const ConsensusConstants& constants, uint32 height, const BlockRecord* prev, bool overflow,
                        std::size_t num_finished_sub_slots);

bool height_can_be_first_in_epoch(const ConsensusConstants& constants, uint32 height);

// Whether the sub-slot ending after the block at `height` closes a
// sub-epoch, and whether it also closes an epoch.
std::pair<bool, bool> can_finish_sub_and_full_epoch(const ConsensusConstants& constants,
                                                    const BlockchainInterface& chain, uint32 height,
                                                    const bytes32& prev_header_hash, uint8 deficit,
                                                    bool block_at_height_included_ses);

// The records of heights target .. target + count - 1 on the chain that ends
// in `block`, ascending: read by height when `block` is on the main chain,
// else found by walking back from it.
std::vector<BlockRecord> get_blocks_at_height(const BlockchainInterface& chain, const BlockRecord& block,
                                              uint32 target_height, std::uint32_t count = 1);

// The second-to-last transaction block of the epoch before the one `last_b`
// is in: the anchor against which the next epoch's values are measured.
BlockRecord get_second_to_last_transaction_block_in_previous_epoch(const ConsensusConstants& constants,
                                                                   const BlockchainInterface& chain,
                                                                   const BlockRecord& last_b);

// The difficulty for the block after the block at `height` whose parent is
// `prev_header_hash`.
uint64 get_next_difficulty(const ConsensusConstants& constants, const BlockchainInterface& chain,
                           const bytes32& prev_header_hash, uint32 height, uint64 current_difficulty,
                           uint8 deficit, bool block_at_height_included_ses, bool new_slot,
                           uint128 signage_point_total_iters, bool skip_epoch_check = false);

// The same for sub-slot iterations; always a multiple of NUM_SPS_SUB_SLOT.
uint64 get_next_sub_slot_iters(const ConsensusConstants& constants, const BlockchainInterface& chain,
                               const bytes32& prev_header_hash, uint32 height, uint64 current_sub_slot_iters,
                               uint8 deficit, bool block_at_height_included_ses, bool new_slot,
                               uint128 signage_point_total_iters, bool skip_epoch_check = false);

// (sub-slot iterations, difficulty) for the block after `prev_b` (genesis
// when absent).
std::pair<uint64, uint64> get_next_sub_slot_iters_and_difficulty(const ConsensusConstants& constants,
                                                                 bool is_first_in_sub_slot,
                                                                 const BlockRecord* prev_b,
                                                                 const BlockchainInterface& chain);

// Keeps the top `n` bits of |x| (x unchanged when it has no more); the sign stays.
__int128 truncate_to_significant_bits(__int128 x, int n);
// Bit length minus the position of the lowest set bit (0 for 0).
int count_significant_bits(__int128 x);

}  // namespace morv
