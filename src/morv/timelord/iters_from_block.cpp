/*
 * Recomputes both points of a block from its proof of space: the signage point hash leads to the
 * quality, the quality to the required iterations, and these to the infusion point. One template
 * serves both block types, as they share the fields it reads.
 */
#include "morv/timelord/iters_from_block.hpp"

#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/util/errors.hpp"

namespace morv::timelord {

namespace {

template <class Block>
std::pair<std::uint64_t, std::uint64_t> iters_of(const ConsensusConstants& constants, const Block& block,
                                                 std::uint64_t sub_slot_iters, std::uint64_t difficulty) {
  bytes32 cc_sp_hash;
  // Index 0 is the start of the sub-slot, where no VDF has run yet, so the sub-slot's challenge
  // hash takes the place of the output hash.
  if (!block.challenge_chain_sp_vdf) {
    if (block.signage_point_index != 0) throw ValueError("block has no signage point VDF at a non-zero index");
    cc_sp_hash = block.pos_ss_cc_challenge_hash;
  } else {
    cc_sp_hash = block.challenge_chain_sp_vdf->output.get_hash();
  }
  const std::optional<bytes32> quality =
      verify_and_get_quality_string(block.proof_of_space, constants, block.pos_ss_cc_challenge_hash, cc_sp_hash);
  if (!quality) throw ValueError("block's proof of space is invalid");
  // The same hash must go into the quality and into this count.
  const uint64 required = calculate_iterations_quality(constants.DIFFICULTY_CONSTANT_FACTOR, *quality,
                                                       block.proof_of_space.size, uint64(difficulty), cc_sp_hash);
  // The signage point follows from the index alone; only the infusion point needs the required
  // count, and for an overflow block it is the smaller number.
  const uint64 sp = calculate_sp_iters(constants, uint64(sub_slot_iters), block.signage_point_index);
  const uint64 ip = calculate_ip_iters(constants, uint64(sub_slot_iters), block.signage_point_index, required);
  return {sp.value(), ip.value()};
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> iters_from_block(const ConsensusConstants& constants,
                                                         const RewardChainBlockUnfinished& block,
                                                         std::uint64_t sub_slot_iters, std::uint64_t difficulty) {
  return iters_of(constants, block, sub_slot_iters, difficulty);
}

std::pair<std::uint64_t, std::uint64_t> iters_from_block(const ConsensusConstants& constants,
                                                         const RewardChainBlock& block, std::uint64_t sub_slot_iters,
                                                         std::uint64_t difficulty) {
  return iters_of(constants, block, sub_slot_iters, difficulty);
}

}  // namespace morv::timelord
