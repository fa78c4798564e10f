/*
 * Checks a block header against its parent's records and returns either the iterations its proof
 * of space requires or the first error found. The finished-block check rebuilds the unfinished
 * block from its parts, runs the unfinished check on it, and then verifies the values fixed at the
 * infusion point. Both look the parent up in the chain and treat an unknown parent as genesis. The
 * order of steps matters, because later ones dereference optionals and use values that earlier
 * ones have established. Bad block data gives an error code, while records that contradict each
 * other raise logic_error.
 */
#include "morv/consensus/header_validation.hpp"

#include <cmath>
#include <fmt/format.h>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "morv/consensus/chain_walks.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/consensus/vdf_check.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

using Result = HeaderValidationResult;

const Logger& log() {
  static const Logger l("morv.consensus.header_validation");
  return l;
}

// The required iterations stay empty on failure, so a caller must look at `error` before reading
// them.
Result fail(Err code, std::string message = "") { return {std::nullopt, ValidationError(code, std::move(message))}; }

// One shared element that lives until the program ends, so the checks below can keep pointers to
// it as a proof input.
const ClassgroupElement& default_element() {
  static const ClassgroupElement e = ClassgroupElement::get_default_element();
  return e;
}

// The walks below keep the address of the returned record, so the chain must not move or drop
// records during a validation.
const BlockRecord& parent_of(const BlockchainInterface& chain, const BlockRecord& b) {
  return chain.block_record(b.prev_hash);
}

// The walk includes `from` itself. It ends at the block that carries the finished slot hashes,
// which name the challenge of the current sub-slot.
const BlockRecord& first_in_sub_slot(const BlockchainInterface& chain, const BlockRecord& from) {
  const BlockRecord* curr = &from;
  while (!curr->first_in_sub_slot()) curr = &parent_of(chain, *curr);
  return *curr;
}

const BlockRecord& nearest_transaction_block(const BlockchainInterface& chain, const BlockRecord& from) {
  const BlockRecord* curr = &from;
  while (!curr->is_transaction_block()) curr = &parent_of(chain, *curr);
  return *curr;
}

// The last of a record's finished slot hashes. Records of blocks that
// finished sub-slots always hold some; anything else is a broken chain.
const bytes32& last_hash(const std::optional<std::vector<bytes32>>& hashes) {
  if (!hashes || hashes->empty()) throw std::logic_error("a first-in-sub-slot record without finished slot hashes");
  return hashes->back();
}

// The augmented scheme signs the public key together with the message, so a signature holds for
// this key alone. The message is the raw 32 bytes of the hash.
bool signature_valid(const bls::G1Element& pk, const bytes32& message, const bls::G2Element& signature) {
  return bls::AugSchemeMPL::verify(pk, ByteSpan(message.data(), message.size()), signature);
}

// A proof that a compact proof may replace. A full proof shows `info` from
// `input` (null: the input is unknown, which fails); a compact one was made
// from the default element for the block's own `claim`.
bool compactable_proof_valid(const VDFProof* proof, const ConsensusConstants& constants,
                             const ClassgroupElement* input, const VDFInfo& info, const VDFInfo& claim) {
  if (proof == nullptr) return false;
  // The two kinds of proof cover different stretches. If the parent was infused at 300 iterations
  // of the sub-slot and this block at 800, the full proof shows 500 iterations from the parent's
  // output, while the compact one shows 800 from the default element. The claim's challenge and
  // iterations must therefore be checked by the caller first.
  if (proof->normalized_to_identity) return is_valid(*proof, constants, default_element(), claim);
  return input != nullptr && is_valid(*proof, constants, *input, info);
}

// The pointer refers into the optional, so it is usable as long as the block that holds it.
const VDFProof* ptr(const std::optional<VDFProof>& p) { return p ? &*p : nullptr; }

// What a finished sub-slot's infused-challenge part must show when one is expected.
struct IccExpectation {
  std::optional<bytes32> challenge;  // none when the records name none: no part can match
  uint64 committed_iters;  // from the start of the infused-challenge chain
  uint64 proof_iters;      // from the proof's input
  const ClassgroupElement* input;  // null when the parent has no output to start from
};

}  // namespace

// The numbers of the steps are those of the lists in docs/consensus.md
// ("Header validation"), which gives each step's codes.
HeaderValidationResult validate_unfinished_header_block(const ConsensusConstants& constants,
                                                        const BlockchainInterface& chain,
                                                        const UnfinishedHeaderBlock& header_block,
                                                        bool check_filter, uint64 expected_difficulty,
                                                        uint64 expected_sub_slot_iters, const async::Clock& clock,
                                                        bool skip_overflow_last_ss_validation,
                                                        bool check_sub_epoch_summary) {
  const RewardChainBlockUnfinished& rcb = header_block.reward_chain_block;
  const ProofOfSpace& pos = rcb.proof_of_space;
  const std::vector<EndOfSubSlotBundle>& finished = header_block.finished_sub_slots;
  const Foliage& foliage = header_block.foliage;
  const uint64 ssi = expected_sub_slot_iters;
  const std::uint8_t m = constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();

  const bytes32& prev_hash = header_block.prev_header_hash();
  // A null parent stands for genesis from here on. Step 1 makes sure that such a block really
  // names the genesis challenge as its previous hash.
  const BlockRecord* prev_b = chain.contains_block(prev_hash) ? &chain.block_record(prev_hash) : nullptr;
  const bool genesis = prev_b == nullptr;

  // 1. The parent.
  if (genesis && prev_hash != constants.GENESIS_CHALLENGE) {
    log().error("block {} has no known parent and is not a genesis block", prev_hash);
    return fail(Err::INVALID_PREV_BLOCK_HASH);
  }
  // 2. The signage point index.
  if (rcb.signage_point_index >= constants.NUM_SPS_SUB_SLOT) return fail(Err::INVALID_SP_INDEX);

  // 3. Sub-slots since the parent; an overflow block under the skip flag may
  // lack its last one.
  const bool overflow = is_overflow_block(constants, rcb.signage_point_index);
  bool skip = skip_overflow_last_ss_validation;
  std::size_t sub_slots_since_prev = finished.size();
  if (skip && overflow) {
    // A genesis block has no earlier block that could have included it.
    if (!genesis && final_eos_is_already_included(header_block, chain, ssi)) {
      // An earlier block already brought in the last sub-slot, so nothing is lacking and the
      // sub-slots are checked in full.
      skip = false;
    } else {
      // Counts the sub-slot that is still to come. An overflow block with an empty list is then
      // treated as being in a new sub-slot, which the boundary, iteration and signage-point steps
      // depend on.
      sub_slots_since_prev += 1;
    }
  }
  const bool new_sub_slot = sub_slots_since_prev > 0;

  // 4. Height and the sub-epoch and epoch boundaries.
  const uint32 height = genesis ? uint32(0) : uint32(prev_b->height.value() + std::uint64_t{1});
  bool can_finish_se = false;
  bool can_finish_epoch = false;
  // Both flags stay false inside a sub-slot, since a sub-epoch can close only where a sub-slot
  // ends. The parent is the block at `height` in this call, so the hash passed is that of its own
  // parent.
  if (!genesis && new_sub_slot) {
    std::tie(can_finish_se, can_finish_epoch) =
        can_finish_sub_and_full_epoch(constants, chain, prev_b->height, prev_b->prev_hash, prev_b->deficit,
                                      prev_b->sub_epoch_summary_included.has_value());
  }

  // 5. Each finished sub-slot.
  std::optional<bytes32> ses_hash;
  // With the skip flag still set, steps 5 and 6 are passed over even for the sub-slots that are
  // present. The finished-block check calls this function with the flag off, so they are checked
  // there.
  if (new_sub_slot && !skip) {
    for (std::size_t n = 0; n < finished.size(); ++n) {
      const EndOfSubSlotBundle& sub_slot = finished[n];
      const ChallengeChainSubSlot& cc = sub_slot.challenge_chain;
      const RewardChainSubSlot& rc = sub_slot.reward_chain;

      // 5.1 The challenge chain continues from the sub-slot before.
      bytes32 challenge_hash;
      if (n > 0) {
        challenge_hash = finished[n - 1].challenge_chain.get_hash();
      } else if (genesis) {
        challenge_hash = constants.GENESIS_CHALLENGE;
      } else {
        // The first block of the parent's sub-slot recorded the hash of the slot that ended just
        // before it. That hash is the challenge this sub-slot ran on.
        challenge_hash = last_hash(first_in_sub_slot(chain, *prev_b).finished_challenge_slot_hashes);
      }
      if (cc.challenge_chain_end_of_slot_vdf.challenge != challenge_hash) {
        log().error("sub-slot {}: challenge {} expected {}", n, cc.challenge_chain_end_of_slot_vdf.challenge,
                    challenge_hash);
        return fail(Err::INVALID_PREV_CHALLENGE_SLOT_HASH);
      }

      // 5.2 Whether an infused-challenge part is expected, and what it must show.
      std::optional<IccExpectation> icc;
      // No infused-challenge chain exists at genesis or while the parent's deficit is at its full
      // value, because no challenge block has started one.
      if (genesis) {
        if (sub_slot.infused_challenge_chain) return fail(Err::SHOULD_NOT_HAVE_ICC);
      } else if (prev_b->deficit < m) {
        if (n == 0) {
          // Goes back to where the chain now running began: the challenge block that started it
          // or, if that lies in an earlier sub-slot, the start of this one.
          const BlockRecord* curr = prev_b;
          while (!curr->is_challenge_block(constants) && !curr->first_in_sub_slot()) curr = &parent_of(chain, *curr);
          IccExpectation e;
          if (curr->is_challenge_block(constants)) {
            e.challenge = curr->challenge_block_info_hash;
            // With 1000 iterations per sub-slot, a challenge block infused at 200 and a parent at
            // 700, the committed count is 800, while the proof covers the 300 from the parent on.
            e.committed_iters = checked_sub<uint64>(prev_b->sub_slot_iters, curr->ip_iters(constants));
          } else {
            const auto& hashes = curr->finished_infused_challenge_slot_hashes;
            if (hashes && !hashes->empty()) e.challenge = hashes->back();
            e.committed_iters = prev_b->sub_slot_iters;
          }
          e.proof_iters = checked_sub<uint64>(prev_b->sub_slot_iters, prev_b->ip_iters(constants));
          // The chain restarts from the default element at a challenge block; after other blocks
          // it carries on from the output the parent recorded.
          if (prev_b->is_challenge_block(constants)) {
            e.input = &default_element();
          } else {
            e.input = prev_b->infused_challenge_vdf_output ? &*prev_b->infused_challenge_vdf_output : nullptr;
          }
          icc = e;
        } else if (finished[n - 1].reward_chain.deficit < m) {
          // The checks of sub-slot n - 1 made sure it carries the part.
          const auto& before = finished[n - 1].infused_challenge_chain;
          if (!before) throw std::logic_error("a checked sub-slot lacks its infused-challenge part");
          // No block was infused in this sub-slot, so the chain runs its full length from the
          // default element and both counts are the same.
          icc = IccExpectation{before->get_hash(), prev_b->sub_slot_iters, prev_b->sub_slot_iters,
                               &default_element()};
        }
      }
      // Works in both directions: a part that is expected must be there, and one that is not
      // expected must be absent. After this, `icc` holds a value wherever the part does.
      if (sub_slot.infused_challenge_chain.has_value() != icc.has_value()) {
        return icc ? fail(Err::SHOULD_HAVE_ICC) : fail(Err::SHOULD_NOT_HAVE_ICC);
      }

      // 5.3 The infused-challenge part and the hashes that name it.
      if (sub_slot.infused_challenge_chain) {
        const VDFInfo& icc_vdf = sub_slot.infused_challenge_chain->infused_challenge_chain_end_of_slot_vdf;
        // The expected value borrows the block's own output, so this compares just the challenge
        // and the iterations. The output is established by the proof check that follows. The same
        // pattern returns for the other VDFs below.
        if (!icc->challenge || icc_vdf != VDFInfo{*icc->challenge, icc->committed_iters, icc_vdf.output}) {
          return fail(Err::INVALID_ICC_EOS_VDF);
        }
        if (!compactable_proof_valid(ptr(sub_slot.proofs.infused_challenge_chain_slot_proof), constants, icc->input,
                                     VDFInfo{*icc->challenge, icc->proof_iters, icc_vdf.output}, icc_vdf)) {
          return fail(Err::INVALID_ICC_EOS_VDF);
        }
        const bytes32 icc_hash = sub_slot.infused_challenge_chain->get_hash();
        // The challenge chain names the infused-challenge part only when the deficit is back at m,
        // which marks the end of a challenge period; otherwise the field must be empty. The
        // deficit is taken as claimed here and is verified in 5.8.
        if (rc.deficit == m ? cc.infused_challenge_chain_sub_slot_hash != icc_hash
                            : cc.infused_challenge_chain_sub_slot_hash.has_value()) {
          return fail(Err::INVALID_ICC_HASH_CC);
        }
        if (rc.infused_challenge_chain_sub_slot_hash != icc_hash) return fail(Err::INVALID_ICC_HASH_RC);
      } else {
        if (cc.infused_challenge_chain_sub_slot_hash) return fail(Err::INVALID_ICC_HASH_CC);
        if (rc.infused_challenge_chain_sub_slot_hash) return fail(Err::INVALID_ICC_HASH_RC);
      }

      // 5.4 A summary hash only on the first sub-slot.
      if (cc.subepoch_summary_hash) {
        if (n != 0) return fail(Err::INVALID_SUB_EPOCH_SUMMARY_HASH);
        // Kept for step 6, which runs after the loop and compares it with a summary computed from
        // the records.
        ses_hash = cc.subepoch_summary_hash;
      }

      // 5.5 New values only with the summary that closes an epoch.
      if (can_finish_epoch && cc.subepoch_summary_hash) {
        // The fields are optionals, so an empty one differs from the expected number and fails as
        // well.
        if (cc.new_sub_slot_iters != ssi) return fail(Err::INVALID_NEW_SUB_SLOT_ITERS);
        if (cc.new_difficulty != expected_difficulty) return fail(Err::INVALID_NEW_DIFFICULTY);
      } else {
        if (cc.new_sub_slot_iters) return fail(Err::INVALID_NEW_SUB_SLOT_ITERS);
        if (cc.new_difficulty) return fail(Err::INVALID_NEW_DIFFICULTY);
      }

      // 5.6 The reward chain names this challenge-chain part.
      if (cc.get_hash() != rc.challenge_chain_sub_slot_hash) {
        return fail(Err::INVALID_CHALLENGE_SLOT_HASH_RC, "sub-slot hash in reward sub-slot mismatch");
      }

      // 5.7 The end-of-slot VDFs.
      uint64 eos_iters = ssi;
      const ClassgroupElement* cc_start = &default_element();
      bytes32 rc_challenge;
      if (n > 0) {
        rc_challenge = finished[n - 1].reward_chain.get_hash();
      } else if (genesis) {
        rc_challenge = constants.GENESIS_CHALLENGE;
      } else {
        // The parent sits inside the sub-slot that ends here, so the proof covers just the rest of
        // it, counted with the parent's own sub-slot iterations and not with the expected new
        // ones.
        rc_challenge = prev_b->reward_infusion_new_challenge;
        eos_iters = checked_sub<uint64>(prev_b->sub_slot_iters, prev_b->ip_iters(constants));
        cc_start = &prev_b->challenge_vdf_output;
      }
      const VDFInfo rc_target{rc_challenge, eos_iters, rc.end_of_slot_vdf.output};
      if (!is_valid(sub_slot.proofs.reward_chain_slot_proof, constants, default_element(), rc.end_of_slot_vdf,
                    &rc_target)) {
        return fail(Err::INVALID_RC_EOS_VDF);
      }
      const VDFInfo& cc_vdf = cc.challenge_chain_end_of_slot_vdf;
      // The claim counts the whole sub-slot, while the proof may start at the parent. With 1000
      // iterations and a parent infused at 700, the claim says 1000 and a full proof shows 300.
      // Sub-slot 0 still uses the parent's count; later ones use the expected count, which may
      // have changed at an epoch boundary.
      const uint64 cc_iters = genesis ? constants.SUB_SLOT_ITERS_STARTING : n == 0 ? prev_b->sub_slot_iters : ssi;
      if (cc_vdf != VDFInfo{challenge_hash, cc_iters, cc_vdf.output}) {
        return fail(Err::INVALID_CC_EOS_VDF, "wrong challenge chain end of slot vdf");
      }
      if (!compactable_proof_valid(&sub_slot.proofs.challenge_chain_slot_proof, constants, cc_start,
                                   VDFInfo{challenge_hash, eos_iters, cc_vdf.output}, cc_vdf)) {
        return fail(Err::INVALID_CC_EOS_VDF);
      }

      // 5.8 The deficit at the slot's end.
      if (genesis) {
        if (rc.deficit != m) return fail(Err::INVALID_DEFICIT, fmt::format("genesis, expected deficit {}", m));
      } else if (prev_b->deficit == 0) {
        // A period whose deficit reached 0 is complete, so the slot end resets it to m. An
        // unfinished one carries its deficit through the slot end: a parent at 5 requires 5 in
        // these sub-slots.
        if (rc.deficit != m) {
          return fail(Err::INVALID_DEFICIT, fmt::format("expected deficit {}, saw {}", m, rc.deficit));
        }
      } else if (rc.deficit != prev_b->deficit) {
        return fail(Err::INVALID_DEFICIT, "deficit is wrong at slot end");
      }
    }

    // 6. The sub-epoch summary.
    if (ses_hash) {
      if (genesis) return fail(Err::INVALID_SUB_EPOCH_SUMMARY_HASH, "genesis with sub-epoch-summary hash");
      if (!can_finish_se) {
        return fail(Err::INVALID_SUB_EPOCH_SUMMARY_HASH,
                    fmt::format("new sub-slot: {} finishes sub-epoch {}", new_sub_slot, can_finish_se));
      }
      // The flag leaves out just the recomputation of the summary. That the hash appears at a
      // place where a sub-epoch can close is tested either way.
      if (check_sub_epoch_summary) {
        // Null when the parent is genesis, which has no record before it.
        const BlockRecord* prev_prev = prev_b->height > 0 ? &parent_of(chain, *prev_b) : nullptr;
        const std::optional<uint64> new_difficulty =
            can_finish_epoch ? std::optional<uint64>(expected_difficulty) : std::nullopt;
        const std::optional<uint64> new_ssi = can_finish_epoch ? std::optional<uint64>(ssi) : std::nullopt;
        const bytes32 expected_hash =
            make_sub_epoch_summary(constants, chain, height, prev_prev, new_difficulty, new_ssi).get_hash();
        if (expected_hash != *ses_hash) {
          return fail(Err::INVALID_SUB_EPOCH_SUMMARY,
                      fmt::format("expected ses hash: {} got {} ", expected_hash, *ses_hash));
        }
      }
    } else if (!genesis && (can_finish_se || can_finish_epoch)) {
      // The summary is not optional: once the sub-epoch can close, the first new sub-slot has to
      // carry it.
      return fail(Err::INVALID_SUB_EPOCH_SUMMARY, "block finishes sub-epoch but ses-hash is None");
    }
  }

  // 7. Blocks in one sub-slot.
  if (!new_sub_slot && !genesis) {
    const std::uint64_t limit = constants.MAX_SUB_SLOT_BLOCKS.value();
    std::uint64_t num_blocks = 2;  // this block and its parent
    const BlockRecord* curr = prev_b;
    // The walk stops as soon as the limit is passed, so its length is bounded. With a limit of 4,
    // a sub-slot start reached at the count of 4 is accepted; one more step makes 5 and the block
    // fails.
    while (!curr->first_in_sub_slot() && num_blocks <= limit) {
      ++num_blocks;
      curr = &parent_of(chain, *curr);
    }
    if (num_blocks > limit) return fail(Err::TOO_MANY_BLOCKS);
  }

  // 8. The challenge the proof of space answers. An overflow block needs the
  // sub-slot before the one it is infused in; before the chain's first
  // sub-slot there is none.
  bytes32 challenge;
  if (genesis && overflow && sub_slots_since_prev == 0) {
    return fail(Err::INVALID_CC_CHALLENGE, "overflow block without a sub-slot before it");
  }
  try {
    challenge = get_block_challenge(constants, header_block, chain, genesis, overflow, skip);
  } catch (const SubSlotBeforeGenesis&) {
    // The lookup reports a sub-slot before the start of the chain by an exception, which is turned
    // into an error code here because the block's data caused it. Other exceptions pass through.
    return fail(Err::INVALID_CC_CHALLENGE, "overflow block without a sub-slot before it");
  }
  if (rcb.pos_ss_cc_challenge_hash != challenge) {
    log().error("block challenge {} expected {}", rcb.pos_ss_cc_challenge_hash, challenge);
    return fail(Err::INVALID_CC_CHALLENGE);
  }

  // 9. The proof of space.
  const bytes32 cc_sp_hash = rcb.challenge_chain_sp_vdf ? rcb.challenge_chain_sp_vdf->output.get_hash() : challenge;
  const std::optional<bytes32> quality = verify_and_get_quality_string(pos, constants, challenge, cc_sp_hash);
  if (!quality) return fail(Err::INVALID_POSPACE);

  // 10. The iterations it requires.
  const uint64 required_iters = calculate_iterations_quality(constants.DIFFICULTY_CONSTANT_FACTOR, *quality, pos.size,
                                                             expected_difficulty, cc_sp_hash);
  // A proof qualifies only if its iterations stay below one signage-point interval. The expected
  // difficulty enters the calculation, so a wrong one changes who passes.
  if (required_iters >= calculate_sp_interval_iters(constants, ssi)) return fail(Err::INVALID_REQUIRED_ITERS);

  // 11. Signage-point VDFs exactly away from the sub-slot's start.
  const bool sub_slot_start = rcb.signage_point_index == 0;
  // Equal flags mean a mismatch: a VDF at index 0 or none at another index. Steps 15 and 17
  // dereference both VDFs without a further test and rely on this.
  if (sub_slot_start == rcb.challenge_chain_sp_vdf.has_value()) return fail(Err::INVALID_SP_INDEX);
  if (sub_slot_start == rcb.reward_chain_sp_vdf.has_value()) return fail(Err::INVALID_SP_INDEX);

  // 12. No overflow block in the first sub-slot of a new epoch.
  const uint64 sp_iters = calculate_sp_iters(constants, ssi, rcb.signage_point_index);
  const uint64 ip_iters = calculate_ip_iters(constants, ssi, rcb.signage_point_index, required_iters);
  // An overflow block's signage point lies in the sub-slot before its infusion. With one new
  // sub-slot, that point would belong to the old epoch and its values; from the second sub-slot
  // on, both lie in the new epoch.
  if (overflow && can_finish_epoch && sub_slots_since_prev < 2) {
    return fail(Err::NO_OVERFLOWS_IN_FIRST_SUB_SLOT_NEW_EPOCH);
  }

  // 13. Total iterations.
  uint128 total_iters;
  if (genesis) {
    total_iters = checked_mul<uint128>(ssi, sub_slots_since_prev);
  } else if (new_sub_slot) {
    // Total iterations at the start of the block's sub-slot. For a parent at 10700 with 700 of
    // them in its sub-slot, 1000 per sub-slot and two sub-slots since, this gives 10700 + 1000 -
    // 700 + 1000 = 12000. The first of them uses the parent's length, the others the expected one.
    total_iters = checked_add<uint128>(
        checked_sub<uint128>(checked_add<uint128>(prev_b->total_iters, prev_b->sub_slot_iters),
                             prev_b->ip_iters(constants)),
        checked_mul<uint128>(ssi, sub_slots_since_prev - 1));
  } else {
    total_iters = checked_sub<uint128>(prev_b->total_iters, prev_b->ip_iters(constants));
  }
  total_iters = checked_add<uint128>(total_iters, ip_iters);
  if (total_iters != rcb.total_iters) {
    return fail(Err::INVALID_TOTAL_ITERS, fmt::format("expected {} got {}", total_iters, rcb.total_iters));
  }
  // Goes back to the slot's start and on to the signage point. In an overflow block at 12050 with
  // ip_iters 50 and sp_iters 950, this gives 12950, and taking off the 1000 of one sub-slot gives
  // 11950, which is 100 before the infusion.
  uint128 sp_total_iters = checked_add<uint128>(checked_sub<uint128>(total_iters, ip_iters), sp_iters);
  if (overflow) sp_total_iters = checked_sub<uint128>(sp_total_iters, ssi);

  // 14. Where the signage-point VDFs start. A missing last sub-slot counts
  // by a placeholder whose content is never read.
  std::vector<EndOfSubSlotBundle> with_placeholder;
  // The span does not own its elements. The vector for the placeholder is declared outside the
  // branch so that it outlives the span's use below.
  std::span<const EndOfSubSlotBundle> sp_sub_slots = finished;
  if (overflow && skip) {
    with_placeholder = finished;
    with_placeholder.emplace_back();
    sp_sub_slots = with_placeholder;
  }
  const SignagePointVdfInfo sp_info =
      get_signage_point_vdf_info(constants, sp_sub_slots, overflow, prev_b, chain, sp_total_iters, sp_iters);

  // 15. The reward-chain signage point.
  bytes32 rc_sp_hash;
  if (sp_iters > 0) {
    const VDFInfo& rc_sp_vdf = *rcb.reward_chain_sp_vdf;
    const VDFInfo target{sp_info.rc_vdf_challenge, sp_info.rc_vdf_iters, rc_sp_vdf.output};
    // An absent proof fails with the same code as a wrong one, and testing for it first keeps the
    // dereference valid.
    if (!header_block.reward_chain_sp_proof ||
        !is_valid(*header_block.reward_chain_sp_proof, constants, sp_info.rc_vdf_input, rc_sp_vdf, &target)) {
      return fail(Err::INVALID_RC_SP_VDF);
    }
    rc_sp_hash = rc_sp_vdf.output.get_hash();
  } else {
    if (rcb.reward_chain_sp_vdf) return fail(Err::INVALID_RC_SP_VDF);
    if (new_sub_slot) {
      // At a sub-slot's start, the reward-chain signage point is the hash of the reward sub-slot
      // that has just ended.
      rc_sp_hash = finished.back().reward_chain.get_hash();
    } else if (genesis) {
      rc_sp_hash = constants.GENESIS_CHALLENGE;
    } else {
      rc_sp_hash = last_hash(first_in_sub_slot(chain, *prev_b).finished_reward_slot_hashes);
    }
  }

  // 16. The reward-chain signage-point signature.
  if (!signature_valid(pos.plot_public_key, rc_sp_hash, rcb.reward_chain_sp_signature)) {
    return fail(Err::INVALID_RC_SIGNATURE);
  }

  // 17. The challenge-chain signage point.
  if (sp_iters > 0) {
    const VDFInfo& cc_sp_vdf = *rcb.challenge_chain_sp_vdf;
    // The block claims the iterations from the sub-slot's start, while a full proof may begin at
    // an earlier infusion in it. That is why sp_iters is compared here and cc_vdf_iters is used
    // for the proof.
    if (cc_sp_vdf != VDFInfo{sp_info.cc_vdf_challenge, sp_iters, cc_sp_vdf.output}) {
      return fail(Err::INVALID_CC_SP_VDF);
    }
    if (!compactable_proof_valid(ptr(header_block.challenge_chain_sp_proof), constants, &sp_info.cc_vdf_input,
                                 VDFInfo{sp_info.cc_vdf_challenge, sp_info.cc_vdf_iters, cc_sp_vdf.output},
                                 cc_sp_vdf)) {
      return fail(Err::INVALID_CC_SP_VDF);
    }
  } else if (rcb.challenge_chain_sp_vdf) {
    return fail(Err::INVALID_CC_SP_VDF);
  }

  // 18. The challenge-chain signage-point signature.
  if (!signature_valid(pos.plot_public_key, cc_sp_hash, rcb.challenge_chain_sp_signature)) {
    return fail(Err::INVALID_CC_SIGNATURE, "invalid cc sp sig");
  }

  // 19. Whether this is a transaction block: its signage point must lie
  // after the last transaction block's infusion.
  const BlockRecord* prev_tx = genesis ? nullptr : &nearest_transaction_block(chain, *prev_b);
  if (genesis) {
    if (!foliage.foliage_transaction_block_hash) return fail(Err::INVALID_IS_TRANSACTION_BLOCK, "invalid genesis");
  } else {
    // Strictly greater: a signage point at exactly the total iterations of the last transaction
    // block does not make a new one. Hash and signature must both follow this result.
    const bool is_transaction_block = sp_total_iters > prev_tx->total_iters;
    if (foliage.foliage_transaction_block_hash.has_value() != is_transaction_block ||
        foliage.foliage_transaction_block_signature.has_value() != is_transaction_block) {
      return fail(Err::INVALID_IS_TRANSACTION_BLOCK);
    }
  }

  // 20. The plot's signatures of the foliage.
  if (!signature_valid(pos.plot_public_key, foliage.foliage_block_data.get_hash(),
                       foliage.foliage_block_data_signature)) {
    return fail(Err::INVALID_PLOT_SIGNATURE);
  }
  // For genesis, step 19 looked just at the hash, so an absent signature is caught here.
  if (foliage.foliage_transaction_block_hash &&
      (!foliage.foliage_transaction_block_signature ||
       !signature_valid(pos.plot_public_key, *foliage.foliage_transaction_block_hash,
                        *foliage.foliage_transaction_block_signature))) {
    return fail(Err::INVALID_PLOT_SIGNATURE);
  }

  // 21. The foliage commits to this reward-chain block.
  if (rcb.get_hash() != foliage.foliage_block_data.unfinished_reward_block_hash) return fail(Err::INVALID_URSB_HASH);

  // 22, 23. The pool target.
  const FoliageBlockData& data = foliage.foliage_block_data;
  const PoolTarget& pool_target = data.pool_target;
  // A maximum height of 0 means no limit. With a limit of 100, block 100 still passes and block
  // 101 does not.
  if (pool_target.max_height != 0 && pool_target.max_height < height) return fail(Err::OLD_POOL_TARGET);
  if (genesis) {
    if (pool_target.puzzle_hash != constants.GENESIS_PRE_FARM_POOL_PUZZLE_HASH ||
        data.farmer_reward_puzzle_hash != constants.GENESIS_PRE_FARM_FARMER_PUZZLE_HASH) {
      return fail(Err::INVALID_PREFARM);
    }
  } else if (pos.pool_public_key) {
    // A plot with a pool key lets the pool choose the target, so the pool must sign its serialized
    // form. A plot tied to a contract needs no signature, because the target has to equal the
    // contract's puzzle hash.
    const Bytes message = pool_target.to_bytes();
    if (!data.pool_signature || !bls::AugSchemeMPL::verify(*pos.pool_public_key, message, *data.pool_signature)) {
      return fail(Err::INVALID_POOL_SIGNATURE);
    }
  } else if (pos.pool_contract_puzzle_hash && pool_target.puzzle_hash != *pos.pool_contract_puzzle_hash) {
    return fail(Err::INVALID_POOL_TARGET);
  }

  // 24. The foliage transaction block is there exactly when named and signed.
  const std::optional<FoliageTransactionBlock>& ftb = header_block.foliage_transaction_block;
  if (ftb.has_value() != foliage.foliage_transaction_block_hash.has_value() ||
      ftb.has_value() != foliage.foliage_transaction_block_signature.has_value()) {
    return fail(Err::INVALID_FOLIAGE_BLOCK_PRESENCE);
  }

  // 25. The foliage transaction block.
  if (ftb) {
    // Step 24 has tied the presence of this part to the hash, so the hash can be dereferenced.
    if (ftb->get_hash() != *foliage.foliage_transaction_block_hash) return fail(Err::INVALID_FOLIAGE_BLOCK_HASH);
    const bytes32& expected_prev_tx = genesis ? constants.GENESIS_CHALLENGE : prev_tx->header_hash;
    if (ftb->prev_transaction_block_hash != expected_prev_tx) {
      log().error("previous transaction block {} expected {}", ftb->prev_transaction_block_hash, expected_prev_tx);
      return fail(Err::INVALID_PREV_BLOCK_HASH);
    }
    // A caller that does not have the transactions filter can turn this comparison off.
    if (check_filter && ftb->filter_hash != std_hash(ByteSpan(header_block.transactions_filter))) {
      return fail(Err::INVALID_TRANSACTIONS_FILTER_HASH);
    }
    const std::int64_t limit = height >= constants.SOFT_FORK2_HEIGHT ? constants.MAX_FUTURE_TIME2.value()
                                                                     : constants.MAX_FUTURE_TIME.value();
    // The limit is rounded down to whole seconds. With a clock of 1000.7 and a limit of 300, the
    // latest time is 1300, so a timestamp of 1300 passes and 1301 fails.
    const double latest = std::floor(clock.unix_now() + static_cast<double>(limit));
    if (static_cast<double>(ftb->timestamp.value()) > latest) {
      log().error("timestamp {} is after {}", ftb->timestamp, latest);
      return fail(Err::TIMESTAMP_TOO_FAR_IN_FUTURE);
    }
    if (!genesis) {
      // The records come from blocks already in the chain, so a gap here is an internal error and
      // not the fault of the block being checked.
      if (!prev_tx->timestamp) throw std::logic_error("a transaction block record without a timestamp");
      // Equal timestamps are refused too. The re-targets divide by the time between two
      // transaction blocks and throw when it is not positive, so they depend on this order.
      if (ftb->timestamp <= *prev_tx->timestamp) {
        log().error("timestamp {} is not after the previous transaction block's {}", ftb->timestamp,
                    *prev_tx->timestamp);
        return fail(Err::TIMESTAMP_TOO_FAR_IN_PAST);
      }
    }
  }

  return {required_iters, std::nullopt};
}

// Runs the unfinished check first and reuses its required iterations to place the infusion point,
// then checks the VDFs that end there and the hashes that cover the finished block.
HeaderValidationResult validate_finished_header_block(const ConsensusConstants& constants,
                                                      const BlockchainInterface& chain,
                                                      const HeaderBlock& header_block, bool check_filter,
                                                      uint64 expected_difficulty, uint64 expected_sub_slot_iters,
                                                      const async::Clock& clock, bool check_sub_epoch_summary) {
  const RewardChainBlock& rcb = header_block.reward_chain_block;
  const std::vector<EndOfSubSlotBundle>& finished = header_block.finished_sub_slots;
  const std::uint8_t m = constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();

  // 1. Everything that does not depend on the infusion point.
  const UnfinishedHeaderBlock unfinished{finished,
                                         rcb.get_unfinished(),
                                         header_block.challenge_chain_sp_proof,
                                         header_block.reward_chain_sp_proof,
                                         header_block.foliage,
                                         header_block.foliage_transaction_block,
                                         header_block.transactions_filter};
  // The skip flag is false, because a finished block must bring the sub-slots that an unfinished
  // overflow block may still lack.
  HeaderValidationResult unfinished_result =
      validate_unfinished_header_block(constants, chain, unfinished, check_filter, expected_difficulty,
                                       expected_sub_slot_iters, clock, false, check_sub_epoch_summary);
  if (unfinished_result.error) return unfinished_result;
  const uint64 required_iters = *unfinished_result.required_iters;

  const bytes32& prev_hash = header_block.prev_header_hash();
  const BlockRecord* prev_b = chain.contains_block(prev_hash) ? &chain.block_record(prev_hash) : nullptr;
  const bool genesis = prev_b == nullptr;

  // 2. Height and weight.
  if (!genesis) {
    if (rcb.height.value() != prev_b->height.value() + std::uint64_t{1}) return fail(Err::INVALID_HEIGHT);
    // Weight is the running sum of difficulties. The re-target recovers a block's difficulty as
    // the difference between its weight and its parent's, so this equality is what makes that
    // value right.
    if (rcb.weight != checked_add<uint128>(prev_b->weight, expected_difficulty)) return fail(Err::INVALID_WEIGHT);
  } else {
    if (rcb.height != 0) return fail(Err::INVALID_HEIGHT);
    if (rcb.weight != constants.DIFFICULTY_STARTING) return fail(Err::INVALID_WEIGHT);
    if (prev_hash != constants.GENESIS_CHALLENGE) return fail(Err::INVALID_PREV_BLOCK_HASH);
  }

  // 3. Where the infusion-point VDFs start.
  const bool overflow = is_overflow_block(constants, rcb.signage_point_index);
  const uint64 ip_iters =
      calculate_ip_iters(constants, expected_sub_slot_iters, rcb.signage_point_index, required_iters);
  const bool new_sub_slot = !finished.empty();
  // Two counts are kept: ip_iters, measured from the sub-slot's start, is what the block claims,
  // and ip_vdf_iters is the stretch a full proof covers. They are equal when no block was infused
  // earlier in the sub-slot.
  uint64 ip_vdf_iters = ip_iters;
  const ClassgroupElement* cc_vdf_input = &default_element();
  bytes32 rc_vdf_challenge;
  if (new_sub_slot || genesis) {
    rc_vdf_challenge = new_sub_slot ? finished.back().reward_chain.get_hash() : constants.GENESIS_CHALLENGE;
  } else {
    // A block infused before its parent has no iterations to prove.
    if (rcb.total_iters < prev_b->total_iters) return fail(Err::INVALID_CC_IP_VDF, "infused before its parent");
    // The proof picks up at the parent's infusion point: totals of 10800 and 10700 leave 100
    // iterations, starting from the parent's challenge-chain output.
    ip_vdf_iters = checked_sub<uint64>(rcb.total_iters, prev_b->total_iters);
    cc_vdf_input = &prev_b->challenge_vdf_output;
    rc_vdf_challenge = prev_b->reward_infusion_new_challenge;
  }
  bytes32 cc_vdf_challenge;
  if (new_sub_slot) {
    cc_vdf_challenge = finished.back().challenge_chain.get_hash();
  } else if (genesis) {
    cc_vdf_challenge = constants.GENESIS_CHALLENGE;
  } else {
    cc_vdf_challenge = last_hash(first_in_sub_slot(chain, *prev_b).finished_challenge_slot_hashes);
  }

  // 4. The challenge-chain infusion point.
  const VDFInfo& cc_ip_vdf = rcb.challenge_chain_ip_vdf;
  // The claim counts from the sub-slot's start even where the proof begins at the parent, which
  // lets a compact proof replace the full one.
  if (cc_ip_vdf != VDFInfo{cc_vdf_challenge, ip_iters, cc_ip_vdf.output}) return fail(Err::INVALID_CC_IP_VDF);
  if (!compactable_proof_valid(&header_block.challenge_chain_ip_proof, constants, cc_vdf_input,
                               VDFInfo{cc_vdf_challenge, ip_vdf_iters, cc_ip_vdf.output}, cc_ip_vdf)) {
    return fail(Err::INVALID_CC_IP_VDF);
  }

  // 5. The reward-chain infusion point.
  const VDFInfo& rc_ip_vdf = rcb.reward_chain_ip_vdf;
  const VDFInfo rc_target{rc_vdf_challenge, ip_vdf_iters, rc_ip_vdf.output};
  // Infusing a block gives the reward chain a new challenge, so the proof starts from the default
  // element again and not from the parent's output.
  if (!is_valid(header_block.reward_chain_ip_proof, constants, default_element(), rc_ip_vdf, &rc_target)) {
    return fail(Err::INVALID_RC_IP_VDF);
  }

  // 6. The infused-challenge infusion point.
  if (genesis) {
    if (header_block.infused_challenge_chain_ip_proof) return fail(Err::INVALID_ICC_VDF);
  } else {
    // Derived from the parent, because the block's own deficit is not something it can state here.
    // With m = 16, a result of 16 or 15 means no infused-challenge chain runs yet at this block,
    // and 14 down to 0 requires its VDF.
    const uint8 deficit = calculate_deficit(constants, rcb.height, prev_b, overflow, finished.size());
    if (!rcb.infused_challenge_chain_ip_vdf) {
      if (deficit < m - 1) return fail(Err::INVALID_ICC_VDF);
    } else {
      if (!header_block.infused_challenge_chain_ip_proof) return fail(Err::INVALID_ICC_VDF);
      if (deficit >= m - 1) {
        return fail(Err::INVALID_ICC_VDF, fmt::format("icc vdf and deficit is bigger or equal to {}", m - 1));
      }
      bytes32 icc_challenge;
      const ClassgroupElement* icc_input = &default_element();
      if (new_sub_slot) {
        const auto& last_icc = finished.back().infused_challenge_chain;
        // An empty part means the sub-slot ended without such a chain, so there is no challenge to
        // continue from.
        if (!last_icc) return fail(Err::INVALID_ICC_VDF, "invalid icc proof");
        icc_challenge = last_icc->get_hash();
      } else {
        // A parent that is a challenge block has just started the chain, so the default element is
        // the input. After another parent, the chain continues from the recorded output.
        if (!prev_b->is_challenge_block(constants)) {
          if (!prev_b->infused_challenge_vdf_output) return fail(Err::INVALID_ICC_VDF, "invalid icc proof");
          icc_input = &*prev_b->infused_challenge_vdf_output;
        }
        const BlockRecord* curr = prev_b;
        // Goes back to the block that fixed the running challenge: the challenge block itself or
        // the first one that recorded slot hashes. A block that is both counts as a challenge
        // block, since the chain started anew there.
        while (!curr->finished_infused_challenge_slot_hashes && !curr->is_challenge_block(constants)) {
          curr = &parent_of(chain, *curr);
        }
        if (curr->is_challenge_block(constants)) {
          icc_challenge = curr->challenge_block_info_hash;
        } else if (!curr->finished_infused_challenge_slot_hashes->empty()) {
          icc_challenge = curr->finished_infused_challenge_slot_hashes->back();
        } else {
          // The record holds a list but no hash in it, so no challenge can be named and the block
          // is refused.
          return fail(Err::INVALID_ICC_VDF, "invalid icc proof");
        }
      }
      const VDFInfo& icc_vdf = *rcb.infused_challenge_chain_ip_vdf;
      const VDFInfo icc_target{icc_challenge, ip_vdf_iters, icc_vdf.output};
      if (!is_valid(*header_block.infused_challenge_chain_ip_proof, constants, *icc_input, icc_vdf, &icc_target)) {
        return fail(Err::INVALID_ICC_VDF, "invalid icc proof");
      }
    }
  }

  // 7. The foliage names the finished reward-chain block.
  if (header_block.foliage.reward_block_hash != rcb.get_hash()) return fail(Err::INVALID_REWARD_BLOCK_HASH);

  // 8. Transaction parts exactly in a transaction block.
  if (header_block.foliage.foliage_transaction_block_hash.has_value() != rcb.is_transaction_block) {
    return fail(Err::INVALID_FOLIAGE_BLOCK_PRESENCE);
  }
  return {required_iters, std::nullopt};
}

}  // namespace morv
