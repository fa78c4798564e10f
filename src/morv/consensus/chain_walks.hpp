#pragma once
// Walks that tie a block to its ancestors: the fork point of two chains, the
// challenge a proof of space answers, the inputs of the signage-point VDFs,
// and whether a block at a signage point becomes a transaction block. Pure
// over the constants and the records reached through the chain; missing
// ancestors throw std::out_of_range (the caller must have loaded them).

#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

#include "morv/consensus/block_record.hpp"
#include "morv/consensus/blockchain_interface.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/types/blockchain_format/classgroup.hpp"
#include "morv/types/blockchain_format/end_of_sub_slot_bundle.hpp"
#include "morv/types/blockchain_format/header_block.hpp"

namespace morv {

// A block whose signage point would lie in a sub-slot before the chain's
// first: no challenge exists for it. Derived from std::out_of_range, which
// the walks throw for missing records, so that validation can tell a block
// that is invalid from records the caller failed to supply.
class SubSlotBeforeGenesis : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Height of the highest common ancestor of two blocks; -1 when their
// genesis blocks differ.
std::int64_t find_fork_point_in_chain(const BlockchainInterface& chain, const BlockRecord& block_1,
                                      const BlockRecord& block_2);
std::int64_t find_fork_point_in_chain(const BlockchainInterface& chain, const HeaderBlock& block_1,
                                      const HeaderBlock& block_2);

// The challenge a block's proof of space answers. `block` is any block form
// (full, header, unfinished, unfinished header). Throws SubSlotBeforeGenesis
// for an overflow block that has too few finished sub-slots before it.
bytes32 get_block_challenge_of(const ConsensusConstants& constants, std::span<const EndOfSubSlotBundle> finished,
                               const bytes32& prev_header_hash, const BlockchainInterface& chain, bool genesis_block,
                               bool overflow, bool skip_overflow_last_ss_validation);
template <class Block>
bytes32 get_block_challenge(const ConsensusConstants& constants, const Block& block, const BlockchainInterface& chain,
                            bool genesis_block, bool overflow, bool skip_overflow_last_ss_validation) {
  return get_block_challenge_of(constants, block.finished_sub_slots, block.prev_header_hash(), chain, genesis_block,
                                overflow, skip_overflow_last_ss_validation);
}

// For an overflow block whose last sub-slot may be missing: whether that
// sub-slot's end was already included by an earlier block.
bool final_eos_is_already_included_of(std::span<const EndOfSubSlotBundle> finished, const bytes32& prev_header_hash,
                                      uint128 total_iters, const BlockchainInterface& chain, uint64 sub_slot_iters);
template <class Block>
bool final_eos_is_already_included(const Block& block, const BlockchainInterface& chain, uint64 sub_slot_iters) {
  return final_eos_is_already_included_of(block.finished_sub_slots, block.prev_header_hash(), block.total_iters(),
                                          chain, sub_slot_iters);
}

struct SignagePointVdfInfo {
  bytes32 cc_vdf_challenge;
  bytes32 rc_vdf_challenge;
  ClassgroupElement cc_vdf_input;
  ClassgroupElement rc_vdf_input;
  uint64 cc_vdf_iters;
  uint64 rc_vdf_iters;
  friend bool operator==(const SignagePointVdfInfo&, const SignagePointVdfInfo&) = default;
};

// The challenges, inputs and iterations of the two VDFs that end at a
// signage point. `prev_b` is absent for the genesis block.
SignagePointVdfInfo get_signage_point_vdf_info(const ConsensusConstants& constants,
                                               std::span<const EndOfSubSlotBundle> finished_sub_slots, bool overflow,
                                               const BlockRecord* prev_b, const BlockchainInterface& chain,
                                               uint128 sp_total_iters, uint64 sp_iters);

// Whether a block at a signage point after `curr` is a transaction block, and
// the block it then follows: (true, the nearest transaction block) when the
// signage point lies after that block's infusion, else (false, curr).
std::pair<bool, BlockRecord> get_prev_transaction_block(const BlockRecord& curr, const BlockchainInterface& chain,
                                                        uint128 sp_total_iters);

}  // namespace morv
