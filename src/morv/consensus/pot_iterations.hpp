#pragma once
// Where signage and infusion points lie in a sub-slot and how many
// iterations a proof of space requires. Pure, exact integer arithmetic;
// thread-safe. Invalid arguments throw ValueError.

#include "morv/consensus/constants.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// Scales expected_plot_size to the space a plot takes on disk, for space
// estimates only (never consensus).
inline constexpr double UI_ACTUAL_SPACE_CONSTANT_FACTOR = 0.78;

// (2k + 1) * 2^(k - 1): the number of entries a plot of size k is expected to hold.
uint64 expected_plot_size(uint8 k);

bool is_overflow_block(const ConsensusConstants& constants, uint8 signage_point_index);
uint64 calculate_sp_interval_iters(const ConsensusConstants& constants, uint64 sub_slot_iters);
uint64 calculate_sp_iters(const ConsensusConstants& constants, uint64 sub_slot_iters, uint8 signage_point_index);
uint64 calculate_ip_iters(const ConsensusConstants& constants, uint64 sub_slot_iters, uint8 signage_point_index,
                          uint64 required_iters);

// max(1, difficulty * factor * H(quality || cc_sp_output_hash) / (2^256 * expected_plot_size(k))).
uint64 calculate_iterations_quality(uint128 difficulty_constant_factor, const bytes32& quality_string, uint8 size,
                                    uint64 difficulty, const bytes32& cc_sp_output_hash);

}  // namespace morv
