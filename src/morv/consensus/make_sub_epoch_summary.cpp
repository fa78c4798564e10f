/*
 * Works out which sub-epoch summary is due after a block, and turns a block into the record the
 * chain keeps of it. Both jobs meet in make_sub_epoch_summary: next_summary builds the summary
 * ahead of time for the block after the given one, and to_record rebuilds it to confirm the hash a
 * block carries. The two must pass matching heights and ancestors, or those hashes differ. The
 * work sits in templates so that the block types share one path behind thin public overloads. The
 * chain is only read here.
 */
#include "morv/consensus/make_sub_epoch_summary.hpp"

#include <stdexcept>

#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {
namespace {

const BlockRecord& parent_of(const BlockchainInterface& chain, const BlockRecord& b) {
  return chain.block_record(b.prev_hash);
}

// With the parent at height p, the given block is p + 1 and the summary is built for p + 2, so the
// parent serves as the "two blocks below" record. An empty result means no summary is due.
// required_iters matters only when an epoch can finish too.
template <class Block>
std::optional<SubEpochSummary> next_summary(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                            uint64 required_iters, const Block& block, bool can_finish_soon) {
  const auto prev_b = chain.try_block_record(block.prev_header_hash());
  // Covers a genesis block, which has no parent record, and the block right after it. Past this
  // line the parent has a parent of its own, which the difficulty subtraction below depends on.
  if (!prev_b || prev_b->height == 0) return std::nullopt;
  const auto& finished = block.finished_sub_slots;
  if (!finished.empty() && (finished[0].challenge_chain.new_difficulty ||
                            finished[0].challenge_chain.subepoch_summary_hash)) {
    return std::nullopt;  // this block already carries the summary
  }
  const std::uint64_t seb = constants.SUB_EPOCH_BLOCKS.value();
  const std::uint64_t p_height = prev_b->height.value();
  const uint64 ssi = get_next_sub_slot_iters_and_difficulty(constants, !finished.empty(), &*prev_b, chain).first;
  const uint8 sp_index = block.reward_chain_block.signage_point_index;
  const bool overflow = is_overflow_block(constants, sp_index);

  // Stays 0 in the can_finish_soon case, where it is still passed to the difficulty and iterations
  // calls below.
  uint8 deficit(0);
  bool can_finish_se = false;
  bool can_finish_epoch = false;
  // Here the end of the sub-epoch is taken for granted, and only the end of the epoch is tested,
  // by height alone. The other branch computes the real deficit and lets
  // can_finish_sub_and_full_epoch decide both.
  if (can_finish_soon) {
    can_finish_se = true;
    if (height_can_be_first_in_epoch(constants, uint32(p_height + 2))) {
      can_finish_epoch = true;
      // With a remainder of 0 or 1 the parent still lies below the sub-epoch boundary, so a scan
      // would search the wrong sub-epoch. For example, with 384 blocks per sub-epoch, p_height 767
      // gives 769 % 384 = 1 and no scan, while 770 gives 4 and scans 770, 769 and 768.
      if ((p_height + 2) % seb > 1) {
        // Tests whether a new difficulty is present, not its value. A summary without one ended
        // only a sub-epoch and does not block the epoch from finishing.
        auto has_new_difficulty = [](const BlockRecord& b) {
          return b.sub_epoch_summary_included && b.sub_epoch_summary_included->new_difficulty;
        };
        const BlockRecord* curr = &*prev_b;
        while (curr->height.value() % seb > 0) {
          if (has_new_difficulty(*curr)) can_finish_epoch = false;
          curr = &parent_of(chain, *curr);
        }
        // The loop stops on the block at the boundary without testing it, so that block needs its
        // own check.
        if (has_new_difficulty(*curr)) can_finish_epoch = false;
      }
    } else if (height_can_be_first_in_epoch(constants,
                                            uint32(p_height + constants.MAX_SUB_SLOT_BLOCKS.value() + 2))) {
      can_finish_epoch = true;
    }
  } else {
    deficit = calculate_deficit(constants, uint32(p_height + 1), &*prev_b, overflow, finished.size());
    std::tie(can_finish_se, can_finish_epoch) = can_finish_sub_and_full_epoch(
        constants, chain, uint32(p_height + 1), prev_b->header_hash, deficit, false);
  }
  if (!can_finish_se) return std::nullopt;

  std::optional<uint64> next_difficulty, next_ssi;
  if (can_finish_epoch) {
    // Going back from the infusion point by ip gives the start of its sub-slot, and adding sp
    // gives the signage point. With an overflow block the signage point belongs to the sub-slot
    // before, hence one ssi less: total 10000, ip 50, sp 950 and ssi 1000 give 10900, then 9900.
    // The addition comes before the second subtraction, and the checked helpers guard each step.
    const std::uint64_t sp = calculate_sp_iters(constants, ssi, sp_index).value();
    const std::uint64_t ip = calculate_ip_iters(constants, ssi, sp_index, required_iters).value();
    uint128 sp_total_iters = checked_add<uint128>(checked_sub<uint128>(block.reward_chain_block.total_iters, ip), sp);
    if (overflow) sp_total_iters = checked_sub<uint128>(sp_total_iters, ssi);
    const BlockRecord& prev_prev = parent_of(chain, *prev_b);
    // Weight is the running sum of difficulty, so the difference between two neighbouring records
    // is the difficulty of the later one.
    const uint64 prev_difficulty(
        static_cast<std::uint64_t>(prev_b->weight.value() - prev_prev.weight.value()));
    next_difficulty = get_next_difficulty(constants, chain, block.prev_header_hash(), uint32(p_height + 1),
                                          prev_difficulty, deficit, false, true, sp_total_iters, true);
    next_ssi = get_next_sub_slot_iters(constants, chain, block.prev_header_hash(), uint32(p_height + 1), ssi,
                                       deficit, false, true, sp_total_iters, true);
  }
  return make_sub_epoch_summary(constants, chain, uint32(p_height + 2), &*prev_b, next_difficulty, next_ssi);
}

// Copies what the block itself holds and takes the values that depend on the chain as arguments,
// without checking them against the block. Optional parts the block lacks stay unset in the
// record.
template <class Block>
BlockRecord fill_record(const ConsensusConstants& constants, uint64 required_iters, const Block& block,
                        uint64 sub_slot_iters, bool overflow, uint8 deficit, uint32 prev_transaction_block_height,
                        std::optional<SubEpochSummary> ses) {
  const RewardChainBlock& rcb = block.reward_chain_block;
  BlockRecord r;
  r.header_hash = block.header_hash();
  r.prev_hash = block.prev_header_hash();
  r.height = rcb.height;
  r.weight = rcb.weight;
  r.total_iters = rcb.total_iters;
  r.signage_point_index = rcb.signage_point_index;
  r.challenge_vdf_output = rcb.challenge_chain_ip_vdf.output;
  if (rcb.infused_challenge_chain_ip_vdf) r.infused_challenge_vdf_output = rcb.infused_challenge_chain_ip_vdf->output;
  r.reward_infusion_new_challenge = rcb.get_hash();
  r.challenge_block_info_hash = ChallengeBlockInfo{rcb.proof_of_space, rcb.challenge_chain_sp_vdf,
                                                   rcb.challenge_chain_sp_signature, rcb.challenge_chain_ip_vdf}
                                    .get_hash();
  r.sub_slot_iters = sub_slot_iters;
  r.pool_puzzle_hash = block.foliage.foliage_block_data.pool_target.puzzle_hash;
  r.farmer_puzzle_hash = block.foliage.foliage_block_data.farmer_reward_puzzle_hash;
  r.required_iters = required_iters;
  r.deficit = deficit;
  r.overflow = overflow;
  r.prev_transaction_block_height = prev_transaction_block_height;
  if (block.foliage_transaction_block) {
    r.timestamp = block.foliage_transaction_block->timestamp;
    r.prev_transaction_block_hash = block.foliage_transaction_block->prev_transaction_block_hash;
  }
  if (block.transactions_info) {
    r.fees = block.transactions_info->fees;
    r.reward_claims_incorporated = block.transactions_info->reward_claims_incorporated;
  }
  // The hashes keep the order of the sub-slots, and make_sub_epoch_summary relies on it when it
  // takes the last reward hash. The infused list can be shorter than the other two, since a
  // sub-slot may have no infused challenge chain.
  if (!block.finished_sub_slots.empty()) {
    std::vector<bytes32> cc, icc, rc;
    for (const auto& sub_slot : block.finished_sub_slots) {
      cc.push_back(sub_slot.challenge_chain.get_hash());
      if (sub_slot.infused_challenge_chain) icc.push_back(sub_slot.infused_challenge_chain->get_hash());
      rc.push_back(sub_slot.reward_chain.get_hash());
    }
    r.finished_challenge_slot_hashes = std::move(cc);
    r.finished_infused_challenge_slot_hashes = std::move(icc);  // present even when empty
    r.finished_reward_slot_hashes = std::move(rc);
  } else if (rcb.height == 0) {
    // A genesis block without finished sub-slots gets the genesis challenge as its slot hash, so a
    // search back through the records for a slot hash still ends on a value.
    r.finished_challenge_slot_hashes = std::vector<bytes32>{constants.GENESIS_CHALLENGE};
    r.finished_reward_slot_hashes = std::vector<bytes32>{constants.GENESIS_CHALLENGE};
  }
  r.sub_epoch_summary_included = std::move(ses);
  return r;
}

// Derives the chain-dependent fields and then hands over to fill_record. A caller that already
// knows sub_slot_iters can pass it and skip the computation.
template <class Block>
BlockRecord to_record(const ConsensusConstants& constants, const BlockchainInterface& chain, uint64 required_iters,
                      const Block& block, std::optional<uint64> sub_slot_iters) {
  const std::uint32_t height = block.height().value();
  const auto prev_b = chain.try_block_record(block.prev_header_hash());
  // A missing parent is a failure of the caller, not a fault in the block, so it is not reported
  // as a ValidationError.
  if (height > 0 && !prev_b) throw std::out_of_range("the parent's record must be in the chain");
  const BlockRecord* prev = height > 0 ? &*prev_b : nullptr;
  const auto& finished = block.finished_sub_slots;

  const uint64 ssi = sub_slot_iters ? *sub_slot_iters
                                    : get_next_sub_slot_iters_and_difficulty(constants, !finished.empty(), prev, chain)
                                          .first;
  const bool overflow = is_overflow_block(constants, block.reward_chain_block.signage_point_index);
  const uint8 deficit = calculate_deficit(constants, uint32(height), prev, overflow, finished.size());

  // If several sub-slots carry a summary hash, the last one wins. A hash found here also proves
  // that `finished` is not empty, which makes finished[0] valid below.
  std::optional<bytes32> found_ses_hash;
  for (const auto& sub_slot : finished) {
    if (sub_slot.challenge_chain.subepoch_summary_hash) found_ses_hash = sub_slot.challenge_chain.subepoch_summary_hash;
  }
  std::optional<SubEpochSummary> ses;
  if (found_ses_hash) {
    const BlockRecord* prev_prev = nullptr;
    // Owns the record that prev_prev points to, so it must live until make_sub_epoch_summary
    // returns.
    std::optional<BlockRecord> prev_prev_holder;
    if (prev) {
      prev_prev_holder = chain.try_block_record(prev->prev_hash);
      if (prev_prev_holder) prev_prev = &*prev_prev_holder;
    }
    ses = make_sub_epoch_summary(constants, chain, uint32(height), prev_prev,
                                 finished[0].challenge_chain.new_difficulty,
                                 finished[0].challenge_chain.new_sub_slot_iters);
    // The block carries only the hash, so the summary is rebuilt from the chain and must match
    // before it goes into the record.
    if (ses->get_hash() != *found_ses_hash) {
      throw ValidationError(Err::INVALID_SUB_EPOCH_SUMMARY, "sub-epoch summary does not match the chain");
    }
  }

  // The search starts at the parent, so a transaction block records the one before it, not itself.
  // If 9 and 8 are not transaction blocks and 7 is, block 10 gets 7. Genesis, or a search that
  // runs out of records, gives 0.
  std::uint32_t prev_tx_height = 0;
  if (height > 0) {
    std::optional<BlockRecord> curr = prev_b;
    while (curr && !curr->is_transaction_block()) curr = chain.try_block_record(curr->prev_hash);
    if (curr && curr->is_transaction_block()) prev_tx_height = curr->height.value();
  }
  return fill_record(constants, required_iters, block, ssi, overflow, deficit, uint32(prev_tx_height), ses);
}

}  // namespace

SubEpochSummary make_sub_epoch_summary(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                       uint32 blocks_included_height, const BlockRecord* prev_prev_block,
                                       std::optional<uint64> new_difficulty,
                                       std::optional<uint64> new_sub_slot_iters) {
  const std::uint64_t seb = constants.SUB_EPOCH_BLOCKS.value();
  // Near the start of the chain there is no earlier summary to link to, so the genesis challenge
  // fills both hashes and any new difficulty or iterations passed in are dropped. With 384 and 128
  // as the constants, height 639 gives 767 / 384 = 1 and ends here, while 640 gives 2 and goes on.
  // This runs before the null check, so low heights may pass a null record.
  if ((blocks_included_height.value() + std::uint64_t{constants.MAX_SUB_SLOT_BLOCKS.value()}) / seb <= 1) {
    return {constants.GENESIS_CHALLENGE, constants.GENESIS_CHALLENGE, uint8(0), std::nullopt, std::nullopt};
  }
  if (prev_prev_block == nullptr) throw std::out_of_range("the record two blocks below is needed");
  // Finds the nearest block, starting with the given one, that includes a summary. The new summary
  // links to that summary's hash, to the last reward slot hash of that block, and to how far past
  // the boundary it came: height 770 with 384 blocks gives 2.
  const BlockRecord* curr = prev_prev_block;
  while (!curr->sub_epoch_summary_included) curr = &parent_of(chain, *curr);
  const auto& rc_hashes = curr->finished_reward_slot_hashes;
  if (!rc_hashes || rc_hashes->empty()) throw std::logic_error("a summary block without finished reward slots");
  return {curr->sub_epoch_summary_included->get_hash(), rc_hashes->back(),
          uint8(static_cast<std::uint8_t>(curr->height.value() % seb)), new_difficulty, new_sub_slot_iters};
}

std::optional<SubEpochSummary> next_sub_epoch_summary(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain, uint64 required_iters,
                                                      const UnfinishedBlock& block, bool can_finish_soon) {
  return next_summary(constants, chain, required_iters, block, can_finish_soon);
}

std::optional<SubEpochSummary> next_sub_epoch_summary(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain, uint64 required_iters,
                                                      const FullBlock& block, bool can_finish_soon) {
  return next_summary(constants, chain, required_iters, block, can_finish_soon);
}

// If both pointers are set, the full block is used and the header block is ignored.
BlockRecord block_to_block_record(const ConsensusConstants& constants, const BlockchainInterface& chain,
                                  uint64 required_iters, const FullBlock* full_block, const HeaderBlock* header_block,
                                  std::optional<uint64> sub_slot_iters) {
  if (full_block) return to_record(constants, chain, required_iters, *full_block, sub_slot_iters);
  if (header_block) return to_record(constants, chain, required_iters, *header_block, sub_slot_iters);
  throw std::invalid_argument("block_to_block_record needs a block");
}

// Needs no chain, because the caller supplies every derived value. Unlike block_to_block_record,
// it does not compare `ses` with the hash in the block's sub-slots, so the caller must pass a
// matching one.
BlockRecord header_block_to_sub_block_record(const ConsensusConstants& constants, uint64 required_iters,
                                             const FullBlock& block, uint64 sub_slot_iters, bool overflow,
                                             uint8 deficit, uint32 prev_transaction_block_height,
                                             std::optional<SubEpochSummary> ses) {
  return fill_record(constants, required_iters, block, sub_slot_iters, overflow, deficit,
                     prev_transaction_block_height, std::move(ses));
}

BlockRecord header_block_to_sub_block_record(const ConsensusConstants& constants, uint64 required_iters,
                                             const HeaderBlock& block, uint64 sub_slot_iters, bool overflow,
                                             uint8 deficit, uint32 prev_transaction_block_height,
                                             std::optional<SubEpochSummary> ses) {
  return fill_record(constants, required_iters, block, sub_slot_iters, overflow, deficit,
                     prev_transaction_block_height, std::move(ses));
}

}  // namespace morv
