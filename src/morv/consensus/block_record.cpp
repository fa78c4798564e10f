/*
 * Derives a block's signage and infusion positions by working back from its total iterations.
 */
#include "morv/consensus/block_record.hpp"

#include "morv/consensus/pot_iterations.hpp"

namespace morv {

bool BlockRecord::is_challenge_block(const ConsensusConstants& constants) const {
  // With a minimum of 16, a deficit of 15 marks a challenge block.
  return deficit.value() + 1 == constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
}

uint64 BlockRecord::sp_iters(const ConsensusConstants& constants) const {
  return calculate_sp_iters(constants, sub_slot_iters, signage_point_index);
}

uint64 BlockRecord::ip_iters(const ConsensusConstants& constants) const {
  return calculate_ip_iters(constants, sub_slot_iters, signage_point_index, required_iters);
}

uint128 BlockRecord::ip_sub_slot_total_iters(const ConsensusConstants& constants) const {
  return checked_sub<uint128>(total_iters, ip_iters(constants));
}

uint128 BlockRecord::sp_sub_slot_total_iters(const ConsensusConstants& constants) const {
  const uint128 ip_start = ip_sub_slot_total_iters(constants);
  // With sub-slots of 1000, total_iters 5030 and ip_iters 30, ip_start is 5000. An overflow
  // block's signage sub-slot starts at 4000, and sp_iters of 950 put its signage point at 4950.
  return overflow ? checked_sub<uint128>(ip_start, sub_slot_iters) : ip_start;
}

uint128 BlockRecord::sp_total_iters(const ConsensusConstants& constants) const {
  return checked_add<uint128>(sp_sub_slot_total_iters(constants), sp_iters(constants));
}

}  // namespace morv
