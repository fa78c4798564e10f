/*
 * Checks a weight proof in stages. The sub-epoch summaries are rebuilt from compact data and tied
 * to the recent chain by height, weight and hash; the sampling then decides which sub-epochs must
 * come with segments; the segments are checked against the summaries, and the recent headers are
 * replayed into block records. Sampling and segment checks draw from a generator the caller passes
 * in, so the order of the draws affects the result. VDF checks of the segments are collected for
 * validate_vdf_batch, except challenge-chain slot ends, which are verified on the spot.
 */
#include "morv/consensus/weight_proof_validation.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include "morv/consensus/block_cache.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/header_validation.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/consensus/vdf_check.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger l("morv.consensus.weight_proof");
  return l;
}

// Blocks at the end of the recent chain that get the full header checks;
// the blocks before them get their proofs of space checked.
constexpr std::int64_t kRecentBlocksFullyValidated = 100;

// The entry at `i`; a missing one makes the proof invalid.
const SubSlotData& at(std::span<const SubSlotData> s, std::size_t i) {
  if (i >= s.size()) throw std::out_of_range("segment entry missing");
  return s[i];
}

const ClassgroupElement& default_element() {
  static const ClassgroupElement e = ClassgroupElement::get_default_element();
  return e;
}

// Runs a check over hostile data: a missing field (bad_optional_access), a
// missing index (out_of_range) or a value out of range (ValueError) makes
// the data invalid.
template <class F>
auto guarded(std::string_view what, F&& f) -> decltype(f()) {
  // bad_optional_access derives from std::exception and not from logic_error, so it needs its own
  // handler. Exceptions outside these two families, such as bad_alloc, still reach the caller.
  try {
    return f();
  } catch (const std::bad_optional_access& e) {
    log().error("{}: a field is missing", what);
  } catch (const std::logic_error& e) {
    log().error("{}: {}", what, e.what());
  }
  // For the optionals returned by the callers below this is an empty one, so a caught exception
  // looks the same as a failed check.
  return decltype(f()){};
}

// The signage point's total iterations of a segment entry.
uint128 get_sp_total_iters(const ConsensusConstants& constants, bool overflow, uint64 ssi, const SubSlotData& ssd) {
  // An entry's total iterations are those at its infusion point, so taking off ip_iters gives the
  // start of its sub-slot. An overflow block's signage point lies one sub-slot earlier. With a
  // total of 5300, ip_iters 300, ssi 1000 and sp_iters 900, an overflow block gives 5300 - 300 -
  // 1000 + 900 = 4900.
  const uint64 sp_iters = calculate_sp_iters(constants, ssi, ssd.signage_point_index.value());
  const uint64 ip_iters = ssd.cc_ip_vdf_info.value().number_of_iterations;
  uint128 sp_sub_slot_total_iters = checked_sub<uint128>(ssd.total_iters.value(), ip_iters);
  if (overflow) sp_sub_slot_total_iters = checked_sub<uint128>(sp_sub_slot_total_iters, ssi);
  return checked_add<uint128>(sp_sub_slot_total_iters, sp_iters);
}

// Scanning down from entry `end` - 1: the entry after the nearest end of
// slot, or the first block infused at or before the signage point (the
// last entry reached when neither is met; null for an empty range).
const SubSlotData* scan_back(std::span<const SubSlotData> sub_slots, std::size_t end, const uint128& sp_total_iters) {
  const SubSlotData* taken = nullptr;
  // The index is tested before it is decremented, so the body sees end - 1 down to 0 and the
  // unsigned value never wraps inside it.
  for (std::size_t i = end; i-- > 0;) {
    taken = &sub_slots[i];
    // Blocks passed on the way to this end of slot were infused after the signage point. The entry
    // returned is then one of them, and the caller's comparison of total iterations turns it into
    // the default element.
    if (taken->cc_slot_end_info) return &at(sub_slots, i + 1);
    if (!(taken->total_iters.value() > sp_total_iters)) break;
  }
  return taken;
}

// The input of an entry's challenge-chain signage-point VDF: the output of
// the last infusion before the signage point in its sub-slot, or the
// default element at the sub-slot's start.
ClassgroupElement sub_slot_data_vdf_input(const ConsensusConstants& constants, const SubSlotData& ssd, std::size_t idx,
                                          std::span<const SubSlotData> sub_slots, bool overflow, bool new_sub_slot,
                                          uint64 ssi) {
  const uint128 sp_total_iters = get_sp_total_iters(constants, overflow, ssi, ssd);
  // The comparison is strict: an infusion at exactly the signage point's iterations is not used as
  // input, although scan_back stops there. A null entry or one without an infusion output also
  // gives the default element.
  auto input_of = [&](const SubSlotData* s) {
    if (s != nullptr && s->cc_ip_vdf_info && s->total_iters.value() < sp_total_iters) return s->cc_ip_vdf_info->output;
    return default_element();
  };
  if (overflow && new_sub_slot) {
    // Entry idx - 1 is the end of slot just before this block, and the signage point lies in the
    // sub-slot which that entry closes. The scan therefore starts at idx - 2. If that is an end of
    // slot as well, the sub-slot held no blocks and its VDF started from the default element.
    if (idx >= 2 && !sub_slots[idx - 2].cc_slot_end_info) return input_of(scan_back(sub_slots, idx - 1, sp_total_iters));
    return default_element();
  }
  if (!overflow && !new_sub_slot) return input_of(scan_back(sub_slots, idx, sp_total_iters));
  if (overflow && !new_sub_slot) {
    const SubSlotData* taken = nullptr;
    int slots_seen = 0;
    for (std::size_t i = idx; i-- > 0;) {
      taken = &sub_slots[i];
      if (taken->cc_slot_end_info) {
        // Walking back, the first end of slot opens the block's own sub-slot and the second opens
        // the one holding the signage point. Reaching the second means no block was infused before
        // the signage point there.
        if (++slots_seen == 2) return default_element();
      } else if (!(taken->total_iters.value() > sp_total_iters)) {
        break;
      }
    }
    return input_of(taken);
  }
  return default_element();  // a new sub-slot without overflow starts at its beginning
}

// The infusion-point check of an entry: from the previous block's infusion
// point when both lie in one sub-slot and the proof is not compact.
VdfCheck infusion_point_check(const SubSlotData& ssd, std::size_t idx, std::span<const SubSlotData> sub_slots) {
  const VDFProof& proof = ssd.cc_infusion_point.value();
  // Works on a copy, because the stored count runs from the sub-slot's start and
  // get_sp_total_iters relies on that. For an entry at 5300 after a block at 5100, the copy's
  // count becomes 200 and the input is the earlier block's output.
  VDFInfo info = ssd.cc_ip_vdf_info.value();
  ClassgroupElement input = default_element();
  if (!proof.normalized_to_identity && idx >= 1 && !sub_slots[idx - 1].is_end_of_slot()) {
    const SubSlotData& prev = sub_slots[idx - 1];
    input = prev.cc_ip_vdf_info.value().output;
    info.number_of_iterations = checked_sub<uint64>(ssd.total_iters.value(), prev.total_iters.value());
  }
  return {proof, input, info};
}

// Queues the signage-point check when both its proof and its claim are present, then the
// infusion-point check, whose fields are mandatory: a missing one throws and the segment is
// refused.
void add_challenge_block_vdfs(const ConsensusConstants& constants, std::size_t idx,
                              std::span<const SubSlotData> sub_slots, uint64 ssi, std::vector<VdfCheck>& out) {
  const SubSlotData& ssd = sub_slots[idx];
  if (ssd.cc_signage_point && ssd.cc_sp_vdf_info) {
    ClassgroupElement input = default_element();
    // The segment's first entry has no predecessor to continue from, so its input stays the
    // default element.
    if (!ssd.cc_signage_point->normalized_to_identity && idx >= 1) {
      const bool overflow = is_overflow_block(constants, ssd.signage_point_index.value());
      input = sub_slot_data_vdf_input(constants, ssd, idx, sub_slots, overflow, sub_slots[idx - 1].is_end_of_slot(),
                                      ssi);
    }
    out.push_back({*ssd.cc_signage_point, input, *ssd.cc_sp_vdf_info});
  }
  out.push_back(infusion_point_check(ssd, idx, sub_slots));
}

// The checks of an entry after the challenge block; false when its
// challenge-chain slot end (checked at once) fails.
bool validate_sub_slot_data(const ConsensusConstants& constants, std::size_t idx,
                            std::span<const SubSlotData> sub_slots, uint64 ssi, std::vector<VdfCheck>& out) {
  const SubSlotData& ssd = sub_slots[idx];
  // For idx 0 the subtraction wraps to the largest size_t, which the range check in at() refuses.
  // validate_segment gets here only after a challenge entry, so idx is at least 1 there.
  const SubSlotData& prev = at(sub_slots, idx - 1);
  if (ssd.is_end_of_slot()) {
    if (ssd.icc_slot_end) {
      ClassgroupElement input = default_element();
      if (!ssd.icc_slot_end->normalized_to_identity && prev.icc_ip_vdf_info) input = prev.icc_ip_vdf_info->output;
      out.push_back({*ssd.icc_slot_end, input, ssd.icc_slot_end_info.value()});
    }
    const VDFProof& cc_proof = ssd.cc_slot_end.value();
    ClassgroupElement input = default_element();
    // After a block the slot end continues from that block's output. After another end of slot the
    // sub-slot was empty, and a compact proof covers it from the start, so both keep the default
    // element.
    if (!prev.is_end_of_slot() && !cc_proof.normalized_to_identity) input = prev.cc_ip_vdf_info.value().output;
    if (!is_valid(cc_proof, constants, input, *ssd.cc_slot_end_info)) {
      log().error("failed cc slot end validation  {}", ssd.cc_slot_end_info->to_json_dict().dump());
      return false;
    }
    return true;
  }
  // The block VDFs before a compact end of slot need no check: that end of
  // slot proves the sub-slot from its start.
  for (std::size_t i = idx; i + 1 < sub_slots.size(); ++i) {
    if (sub_slots[i].is_end_of_slot()) {
      // Returning here queues nothing for this entry. The search looks at the nearest end of slot
      // from idx on and leaves out the segment's last entry, so a compact proof in that last place
      // does not spare the checks.
      if (sub_slots[i].cc_slot_end.value().normalized_to_identity) return true;
      break;
    }
  }
  if (ssd.icc_infusion_point && ssd.icc_ip_vdf_info) {
    ClassgroupElement input = default_element();
    // The infused challenge chain starts afresh at a challenge block, so the entry right after one
    // uses the default element; later blocks continue from the output of the entry before them.
    if (!prev.is_challenge() && prev.icc_ip_vdf_info) input = prev.icc_ip_vdf_info->output;
    out.push_back({*ssd.icc_infusion_point, input, *ssd.icc_ip_vdf_info});
  }
  const uint8 sp_index = ssd.signage_point_index.value();
  if (ssd.cc_signage_point) {
    ClassgroupElement input = default_element();
    if (!ssd.cc_signage_point->normalized_to_identity) {
      input = sub_slot_data_vdf_input(constants, ssd, idx, sub_slots, is_overflow_block(constants, sp_index),
                                      prev.is_end_of_slot(), ssi);
    }
    out.push_back({*ssd.cc_signage_point, input, ssd.cc_sp_vdf_info.value()});
  }
  out.push_back(infusion_point_check(ssd, idx, sub_slots));
  return true;
}

// The challenge-chain sub-slot that ends at the nearest end-of-slot entry
// before `idx`, committing to `ses` when given.
ChallengeChainSubSlot get_cc_sub_slot(std::span<const SubSlotData> sub_slots, std::size_t idx,
                                      const SubEpochSummary* ses) {
  const SubSlotData* found = nullptr;
  for (std::size_t i = idx; i-- > 0;) {
    if (sub_slots[i].cc_slot_end_info) {
      found = &sub_slots[i];
      break;
    }
  }
  if (found == nullptr) throw std::out_of_range("no end of slot before the challenge block");
  // The hash of this object serves as the challenge of the proof of space, so each optional field
  // must be present or absent just as in the sub-slot the chain committed to. A field wrongly set
  // or left out gives another challenge and the proof fails.
  ChallengeChainSubSlot cc;
  cc.challenge_chain_end_of_slot_vdf = *found->cc_slot_end_info;
  if (found->icc_slot_end_info) cc.infused_challenge_chain_sub_slot_hash = found->icc_slot_end_info->get_hash();
  if (ses != nullptr) {
    cc.subepoch_summary_hash = ses->get_hash();
    cc.new_sub_slot_iters = ses->new_sub_slot_iters;
    cc.new_difficulty = ses->new_difficulty;
  }
  return cc;
}

// The required iterations of the challenge entry at `idx`, or nothing when
// its proof of space does not verify.
std::optional<uint64> validate_pospace(const ConsensusConstants& constants, const SubEpochChallengeSegment& segment,
                                       std::size_t idx, uint64 difficulty, const SubEpochSummary* ses,
                                       bool first_in_sub_epoch) {
  const std::span<const SubSlotData> sub_slots = segment.sub_slots;
  bytes32 cc_sub_slot_hash;
  // The very first entry of the chain has no end of slot before it, so the genesis challenge takes
  // the place of the sub-slot hash. Elsewhere a segment without an earlier end of slot makes
  // get_cc_sub_slot throw.
  if (first_in_sub_epoch && segment.sub_epoch_n.value() == 0 && idx == 0) {
    cc_sub_slot_hash = constants.GENESIS_CHALLENGE;
  } else {
    cc_sub_slot_hash = get_cc_sub_slot(sub_slots, idx, ses).get_hash();
  }
  const SubSlotData& ssd = sub_slots[idx];
  bytes32 challenge = cc_sub_slot_hash;
  if (ssd.signage_point_index && ssd.signage_point_index->value() != 0 &&
      is_overflow_block(constants, *ssd.signage_point_index)) {
    if (idx == 0) throw std::out_of_range("an overflow challenge block first in its segment");
    // An overflow block answers the challenge of the sub-slot before its own. That is the
    // challenge which the end-of-slot VDF in entry idx - 1 ran on; if that entry is not an end of
    // slot, value() throws and the proof is refused.
    challenge = sub_slots[idx - 1].cc_slot_end_info.value().challenge;
  }
  // Without a signage-point VDF the signage point is the start of the sub-slot, and the sub-slot's
  // hash stands in for the output's hash.
  const bytes32 cc_sp_hash = ssd.cc_sp_vdf_info ? ssd.cc_sp_vdf_info->output.get_hash() : cc_sub_slot_hash;
  const ProofOfSpace& pos = ssd.proof_of_space.value();
  const std::optional<bytes32> quality = verify_and_get_quality_string(pos, constants, challenge, cc_sp_hash);
  if (!quality) {
    log().error("could not verify proof of space");
    return std::nullopt;
  }
  return calculate_iterations_quality(constants.DIFFICULTY_CONSTANT_FACTOR, *quality, pos.size, difficulty,
                                      cc_sp_hash);
}

// The rule for one segment; only the sampled one is checked.
bool validate_segment(const ConsensusConstants& constants, const SubEpochChallengeSegment& segment, uint64 ssi,
                      uint64 difficulty, const SubEpochSummary* ses, bool first_segment_in_sub_epoch, bool sampled,
                      std::vector<VdfCheck>& out) {
  if (!sampled) return true;
  const std::span<const SubSlotData> sub_slots = segment.sub_slots;
  // Entries before the first challenge block are not validated themselves; they serve as context
  // when its challenge and VDF inputs are looked up backwards.
  bool after_challenge = false;
  for (std::size_t idx = 0; idx < sub_slots.size(); ++idx) {
    const SubSlotData& ssd = sub_slots[idx];
    if (ssd.is_challenge()) {
      after_challenge = true;
      const std::optional<uint64> required_iters =
          validate_pospace(constants, segment, idx, difficulty, ses, first_segment_in_sub_epoch);
      if (!required_iters) return false;
      // Refuses an infusion point that cannot be (ValueError).
      calculate_ip_iters(constants, ssi, ssd.signage_point_index.value(), *required_iters);
      add_challenge_block_vdfs(constants, idx, sub_slots, ssi, out);
    } else if (after_challenge) {
      if (!validate_sub_slot_data(constants, idx, sub_slots, ssi, out)) {
        log().error("failed to validate sub slot data {} vdfs", idx);
        return false;
      }
    }
  }
  // Every segment is built around a challenge block: one without proves
  // nothing.
  if (!after_challenge) log().error("sampled segment has no challenge block");
  return after_challenge;
}

// The difficulty and sub-slot iterations in force in sub-epoch `n`.
std::pair<uint64, uint64> get_curr_diff_ssi(const ConsensusConstants& constants, std::size_t n,
                                            std::span<const SubEpochSummary> summaries) {
  // Begins at n - 1 because a summary's new values apply from the sub-epoch after the one it
  // closes: for n = 3 the summaries 2, 1 and 0 are tried in turn. A summary with new iterations
  // but no new difficulty throws.
  for (std::size_t i = n; i-- > 0;) {
    if (summaries[i].new_sub_slot_iters) {
      return {summaries[i].new_difficulty.value(), *summaries[i].new_sub_slot_iters};
    }
  }
  return {constants.DIFFICULTY_STARTING, constants.SUB_SLOT_ITERS_STARTING};
}

// The reward-chain sub-slot that ended sub-epoch `segment.sub_epoch_n - 1`,
// rebuilt from the first segment of the sub-epoch.
RewardChainSubSlot get_rc_sub_slot(const ConsensusConstants& constants, const SubEpochChallengeSegment& segment,
                                   std::span<const SubEpochSummary> summaries, uint64 ssi) {
  // Needs a sub-epoch number of at least 1 and no larger than the number of summaries; the caller
  // checks both before it calls.
  const SubEpochSummary& ses = summaries[segment.sub_epoch_n.value() - 1];
  const std::vector<SubSlotData>& slots = segment.sub_slots;
  std::size_t idx = 0;
  while (idx < slots.size() && slots[idx].cc_slot_end) ++idx;
  if (idx == slots.size()) throw std::out_of_range("no block in the first segment");
  if (idx == 0) throw std::out_of_range("no end of slot before the first segment's first block");
  const SubSlotData& first = slots[idx];
  const bool overflow = is_overflow_block(constants, first.signage_point_index.value());
  int slots_n = 1;
  if (overflow && idx >= 2 && !slots[idx - 2].cc_slot_end) slots_n = 2;

  std::optional<bytes32> ses_hash = ses.get_hash();
  std::optional<uint64> new_ssi = ses.new_sub_slot_iters;
  std::optional<uint64> new_diff = ses.new_difficulty;
  if (overflow && idx >= 2 && slots[idx - 2].cc_slot_end && slots[idx - 1].cc_slot_end) {
    ses_hash.reset();
    new_ssi.reset();
    new_diff.reset();
  }
  // Walk back to the slots_n-th end of slot.
  for (;;) {
    if (slots[idx].cc_slot_end && --slots_n == 0) break;
    if (idx == 0) throw std::out_of_range("too few ends of slot before the first block");
    --idx;
  }
  // With one leading end of slot the walk ends at entry 0 and the summary fields stay set. With
  // two it ends at entry 1, where the branch below clears them and restores the full iteration
  // counts.
  const SubSlotData& sub_slot = slots[idx];
  const VDFInfo& cc_end = sub_slot.cc_slot_end_info.value();
  std::optional<bytes32> icc_sub_slot_hash;
  VDFInfo cc_vdf_info = cc_end;
  if (idx != 0) {
    // Not the segment's first entry: its iterations were cut to the last
    // block's infusion; the sub-slot's own are the whole sub-slot's.
    ses_hash.reset();
    new_ssi.reset();
    new_diff.reset();
    cc_vdf_info.number_of_iterations = ssi;
    if (sub_slot.icc_slot_end_info) {
      VDFInfo icc = *sub_slot.icc_slot_end_info;
      icc.number_of_iterations = ssi;
      icc_sub_slot_hash = icc.get_hash();
    }
  } else if (sub_slot.icc_slot_end_info) {
    icc_sub_slot_hash = sub_slot.icc_slot_end_info->get_hash();
  }
  const ChallengeChainSubSlot cc_sub_slot{cc_vdf_info, icc_sub_slot_hash, ses_hash, new_ssi, new_diff};
  // The deficit is fixed at its full value, so a sub-slot that ended with another deficit yields a
  // hash that fails the caller's comparison with the summary's reward-chain hash.
  return RewardChainSubSlot{segment.rc_slot_end_info.value(), cc_sub_slot.get_hash(), icc_sub_slot_hash,
                            constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK};
}

std::optional<std::vector<VdfCheck>> validate_segments_unguarded(
    const ConsensusConstants& constants, WeightProofRng& rng, std::span<const SubEpochChallengeSegment> segments,
    std::span<const SubEpochSummary> summaries, std::size_t validate_from) {
  // Group by sub-epoch: a new group starts at each number above the
  // current one; a lower number joins the current group.
  std::vector<std::pair<std::size_t, std::vector<const SubEpochChallengeSegment*>>> groups;
  for (const SubEpochChallengeSegment& segment : segments) {
    const std::size_t n = segment.sub_epoch_n.value();
    // Sub-epoch numbers 3, 3, 5, 4 give group 3 with two segments and group 5 with two, the last
    // of them the one numbered 4. Groups are thus strictly ascending and hold at least one
    // segment.
    if (groups.empty() || groups.back().first < n) groups.push_back({n, {}});
    groups.back().second.push_back(&segment);
  }
  std::vector<VdfCheck> out;
  // Sub-epoch 0 has no sub-slot before it, so its summary must name the genesis challenge; later
  // groups replace this value before the comparison.
  bytes32 rc_sub_slot_hash = constants.GENESIS_CHALLENGE;
  for (const auto& [n, group] : groups) {
    if (n >= summaries.size()) {
      log().error("segments of sub epoch {} beyond the {} summaries", n, summaries.size());
      return std::nullopt;
    }
    const auto [difficulty, ssi] = get_curr_diff_ssi(constants, n, summaries);
    if (group.size() > UINT32_MAX) return std::nullopt;
    // Drawn before the validate_from test below, so that skipped sub-epochs use up the same draws
    // and later groups get the same sampled index wherever validation starts.
    const std::uint32_t sampled_index = rng.randbelow(static_cast<std::uint32_t>(group.size()));
    const SubEpochSummary* prev_ses = nullptr;
    if (n > 0) {
      rc_sub_slot_hash = get_rc_sub_slot(constants, *group.front(), summaries, ssi).get_hash();
      prev_ses = &summaries[n - 1];
    }
    if (summaries[n].reward_chain_hash != rc_sub_slot_hash) {
      log().error("failed reward_chain_hash validation sub_epoch {}", n);
      return std::nullopt;
    }
    // Skips the segment checks alone; the reward-chain hash of a skipped sub-epoch has been
    // compared by now.
    if (n < validate_from) continue;
    for (std::size_t idx = 0; idx < group.size(); ++idx) {
      if (!validate_segment(constants, *group[idx], ssi, difficulty, prev_ses, idx == 0, idx == sampled_index,
                            out)) {
        log().error("failed to validate sub_epoch {} segment {} slots", group[idx]->sub_epoch_n, idx);
        return std::nullopt;
      }
      // The summary is committed to at the start of the sub-epoch, so segments after the group's
      // first must rebuild their sub-slots without it. This also runs when the first segment was
      // not the sampled one.
      prev_ses = nullptr;
    }
  }
  return out;
}

// The first summary hash committed at or after the newest recent block at a
// sub-epoch boundary (else after an older one), with its block's height.
std::optional<std::pair<bytes32, uint32>> get_last_ses_hash(const ConsensusConstants& constants,
                                                            std::span<const HeaderBlock> recent) {
  // Walking down, `nearest` is the first summary at or after the index.
  std::optional<std::pair<bytes32, uint32>> nearest;
  const std::uint32_t blocks_per_sub_epoch = constants.SUB_EPOCH_BLOCKS.value();
  for (std::size_t i = recent.size(); i-- > 0;) {
    const HeaderBlock& block = recent[i];
    // The block's own slots are read before its height is tested, so a summary committed in the
    // boundary block itself counts. With 384 blocks per sub-epoch, recent heights 700 to 900 and a
    // commitment at 770, the walk finds the summary at 770 and returns it at 768.
    for (const EndOfSubSlotBundle& slot : block.finished_sub_slots) {
      if (slot.challenge_chain.subepoch_summary_hash) {
        nearest = {*slot.challenge_chain.subepoch_summary_hash, block.height()};
        break;
      }
    }
    if (block.height().value() % blocks_per_sub_epoch == 0 && nearest) return nearest;
  }
  return std::nullopt;
}

}  // namespace

// Drops the previous summary's hash, which map_sub_epoch_summaries restores by chaining. The
// sub-slot iterations come before the difficulty here, while SubEpochSummary is filled there in
// the opposite order, so the two must not be swapped by habit.
SubEpochData create_sub_epoch_data(const SubEpochSummary& summary) {
  return {summary.reward_chain_hash, summary.num_blocks_overflow, summary.new_sub_slot_iters, summary.new_difficulty};
}

// Replays the sub-epochs in order, carrying the difficulty in force, the weight so far and the
// previous summary's hash. With difficulty 10, 100 blocks per sub-epoch and overflow counts 0, 3
// and 5, the first two sub-epochs hold 103 and 102 blocks. The start weights are then 10, 1040 and
// 2060, and the total weight is 2050.
std::optional<MappedSubEpochSummaries> map_sub_epoch_summaries(const ConsensusConstants& constants,
                                                               std::span<const SubEpochData> data) {
  using i128 = __int128;
  // The total fits easily: each step adds less than 2^64 * 2^10 and a
  // list holds fewer than 2^32 entries.
  i128 total = 0;
  std::uint64_t difficulty = constants.DIFFICULTY_STARTING.value();
  bytes32 prev_hash = constants.GENESIS_CHALLENGE;
  MappedSubEpochSummaries out{};
  out.summaries.summaries.reserve(data.size());
  out.summaries.start_weights.reserve(data.size() + 1);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const SubEpochData& d = data[i];
    SubEpochSummary ses{prev_hash, d.reward_chain_hash, d.num_blocks_overflow, d.new_difficulty,
                        d.new_sub_slot_iters};
    if (i + 1 < data.size()) {
      // Sub-epoch i runs SUB_EPOCH_BLOCKS blocks, plus the overflow blocks
      // that the next summary counts, minus those this one counted.
      const i128 delta = i > 0 ? i128{d.num_blocks_overflow.value()} : 0;
      const i128 blocks =
          i128{constants.SUB_EPOCH_BLOCKS.value()} + i128{data[i + 1].num_blocks_overflow.value()} - delta;
      // An overflow count larger than a whole sub-epoch plus the next count would make the block
      // count negative, and the weight would shrink instead of grow.
      if (blocks < 0) return std::nullopt;
      // The total covers the blocks before this sub-epoch, so adding one difficulty gives the
      // weight at its first block.
      out.summaries.start_weights.emplace_back(static_cast<unsigned __int128>(total + difficulty));
      total += i128{difficulty} * blocks;
    }
    // Updated after the weight was added, because the new difficulty applies from the following
    // sub-epoch on.
    if (d.new_difficulty) difficulty = d.new_difficulty->value();
    prev_hash = ses.get_hash();
    out.summaries.summaries.push_back(std::move(ses));
  }
  // The last entry gets a start weight but adds no blocks, since no following summary tells how
  // many its sub-epoch holds. Even empty data therefore yields one start weight.
  out.summaries.start_weights.emplace_back(static_cast<unsigned __int128>(total + difficulty));
  out.total_weight = uint128(static_cast<unsigned __int128>(total));
  return out;
}

std::optional<SubEpochSummaries> validate_sub_epoch_summaries(const ConsensusConstants& constants,
                                                              const WeightProof& proof) {
  const auto last_ses = get_last_ses_hash(constants, proof.recent_chain_data);
  if (!last_ses) {
    log().warning("could not find last ses block");
    return std::nullopt;
  }
  std::optional<MappedSubEpochSummaries> mapped = map_sub_epoch_summaries(constants, proof.sub_epochs);
  // The size is used minus one further down, so an empty list has to be refused here.
  if (!mapped || mapped->summaries.summaries.empty()) {
    log().error("failed validating weight");
    return std::nullopt;
  }
  const std::vector<SubEpochSummary>& summaries = mapped->summaries.summaries;
  log().info("validating {} sub epochs", summaries.size());
  // The block before the sub-epoch after the last summary carries the total.
  const std::int64_t ses_end_height =
      static_cast<std::int64_t>(summaries.size() - 1) * constants.SUB_EPOCH_BLOCKS.value() +
      summaries.back().num_blocks_overflow.value() - 1;
  // Five summaries, 384 blocks per sub-epoch and a last overflow count of 2 give height 4 * 384 +
  // 2 - 1 = 1537. A single summary with no overflow gives -1, which matches no block, and the
  // proof is refused.
  const HeaderBlock* end_block = nullptr;
  for (const HeaderBlock& block : proof.recent_chain_data) {
    if (block.height().value() == ses_end_height) end_block = &block;
  }
  if (end_block == nullptr || end_block->weight() != mapped->total_weight) {
    log().error("failed validating weight");
    return std::nullopt;
  }
  // A summary includes the hash of the one before it, so agreement on the last hash ties the whole
  // rebuilt list to the recent chain.
  if (summaries.back().get_hash() != last_ses->first) {
    log().error("failed to validate ses hashes block height {}", last_ses->second);
    return std::nullopt;
  }
  // The reference `summaries` points into the moved object, so the move has to come last.
  return std::move(mapped->summaries);
}

WeightProofForkPoint get_fork_point(std::span<const std::pair<uint32, SubEpochSummary>> local,
                                    std::span<const SubEpochSummary> received) {
  std::size_t fork_index = 0;
  // With 8 local and 6 received summaries of which the first 4 agree, the loop leaves fork_index
  // at 3 and the result is the height of local summary 1 together with index 3. If all of them
  // agree, index 4 is the last one compared.
  for (std::size_t idx = 0; idx < local.size(); ++idx) {
    // The proof's last summary is not compared: the local chain holds at
    // least as much as the proof up to there.
    if (idx + 1 >= received.size()) break;
    if (local[idx].second.get_hash() != received[idx].get_hash()) break;
    fork_index = idx;
  }
  // Two chains can include the same first summaries in different blocks;
  // they agree for certain only one whole sub-epoch later.
  if (fork_index <= 2) return {uint32(0), 0};
  return {local[fork_index - 2].first, fork_index};
}

// Collects the sub-epochs that the draws hit and strikes out those for which segments were
// supplied; the proof passes when none is left. The contents of the segments are not looked at
// here.
bool validate_sub_epoch_sampling(WeightProofRng& rng, std::span<const uint128> start_weights,
                                 const WeightProof& proof) {
  if (proof.recent_chain_data.empty()) return false;
  const SamplingWeights sampling =
      get_weights_for_sampling(rng, proof.recent_chain_data.back().weight(), proof.recent_chain_data);
  if (!sampling.valid) return false;
  std::map<std::size_t, bool> sampled;
  // Sub-epoch i - 1 lies between two neighbouring start weights, so the one beginning at the last
  // start weight is never sampled.
  for (std::size_t i = 1; i < start_weights.size(); ++i) {
    if (sample_sub_epoch(start_weights[i - 1], start_weights[i], sampling.weights)) {
      sampled[i - 1] = true;
      // The sub-epochs are visited in ascending order, so when more are hit than the limit allows,
      // the lowest-numbered ones are kept.
      if (sampled.size() == kWeightProofMaxSamples) break;
    }
  }
  std::int64_t current = -1;
  for (const SubEpochChallengeSegment& segment : proof.sub_epoch_segments) {
    const std::int64_t n = segment.sub_epoch_n.value();
    // A number counts when it is above that of the segment just before it. For 3, 2, 3 the
    // sub-epoch 2 is not struck out, and a proof that had to show it fails. Erasing a number that
    // was not sampled does nothing.
    if (current < n) sampled.erase(static_cast<std::size_t>(n));
    current = n;
  }
  return sampled.empty();
}

std::optional<std::vector<VdfCheck>> validate_sub_epoch_segments(const ConsensusConstants& constants,
                                                                 WeightProofRng& rng,
                                                                 std::span<const SubEpochChallengeSegment> segments,
                                                                 std::span<const SubEpochSummary> summaries,
                                                                 std::size_t validate_from) {
  // An empty vector and an empty optional differ: the first means that no VDF checks remain to be
  // run, the second that the segments were refused.
  return guarded("weight proof segments", [&] {
    return validate_segments_unguarded(constants, rng, segments, summaries, validate_from);
  });
}

std::optional<std::vector<BlockRecord>> validate_recent_blocks(const ConsensusConstants& constants,
                                                               std::span<const HeaderBlock> recent_chain,
                                                               std::span<const SubEpochSummary> summaries,
                                                               const async::Clock& clock, std::stop_token stop) {
  return guarded("weight proof recent chain", [&]() -> std::optional<std::vector<BlockRecord>> {
    if (recent_chain.empty()) return std::nullopt;
    BlockCache cache({});
    std::size_t committed = 0;
    for (const HeaderBlock& block : recent_chain) {
      for (const EndOfSubSlotBundle& slot : block.finished_sub_slots) {
        if (slot.challenge_chain.subepoch_summary_hash) ++committed;
      }
    }
    // Keeps the unsigned subtraction below from wrapping and ensures that ses_idx stays within the
    // list while the commitments are matched one by one.
    if (committed > summaries.size()) {
      log().error("recent chain commits to more summaries than the proof holds");
      return std::nullopt;
    }
    // Aligns the last commitment with the last summary. With 10 summaries and 2 commitments the
    // index starts at 8, and summaries 0 to 7 supply the sub-slot iterations and difficulty in
    // force at the first recent block.
    std::size_t ses_idx = summaries.size() - committed;
    uint64 ssi = constants.SUB_SLOT_ITERS_STARTING;
    uint64 diff = constants.DIFFICULTY_STARTING;
    for (std::size_t i = 0; i < ses_idx; ++i) {
      if (summaries[i].new_sub_slot_iters) ssi = *summaries[i].new_sub_slot_iters;
      if (summaries[i].new_difficulty) diff = *summaries[i].new_difficulty;
    }
    std::size_t ses_blocks = 0, sub_slots = 0, transaction_blocks = 0;
    std::optional<bytes32> challenge = recent_chain.front().reward_chain_block.pos_ss_cc_challenge_hash;
    std::optional<bytes32> prev_challenge;
    const std::int64_t tip_height = recent_chain.back().height().value();
    std::optional<BlockRecord> prev_record;
    uint8 deficit(0);
    bool adjusted = false;
    std::vector<BlockRecord> records;
    records.reserve(recent_chain.size());
    for (const HeaderBlock& block : recent_chain) {
      uint64 required_iters(0);
      bool overflow = false;
      bool ses = false;
      for (const EndOfSubSlotBundle& slot : block.finished_sub_slots) {
        // The ended sub-slot ran on prev_challenge, and its hash is the challenge of the sub-slot
        // that follows. When a block finishes several sub-slots, the pair from the last one
        // remains.
        prev_challenge = slot.challenge_chain.challenge_chain_end_of_slot_vdf.challenge;
        challenge = slot.challenge_chain.get_hash();
        deficit = slot.reward_chain.deficit;
        if (slot.challenge_chain.subepoch_summary_hash) {
          ses = true;
          if (summaries[ses_idx].get_hash() != *slot.challenge_chain.subepoch_summary_hash) {
            log().error("block {} commits to another summary than the proof's", block.height());
            return std::nullopt;
          }
          ++ses_idx;
        }
        if (slot.challenge_chain.new_sub_slot_iters) ssi = *slot.challenge_chain.new_sub_slot_iters;
        if (slot.challenge_chain.new_difficulty) diff = *slot.challenge_chain.new_difficulty;
      }
      // prev_challenge stays empty until a block finishes a sub-slot. Blocks before that point get
      // a record with zero required iterations and no overflow, because the challenge of an
      // earlier sub-slot is not known yet.
      if (challenge && prev_challenge) {
        overflow = is_overflow_block(constants, block.reward_chain_block.signage_point_index);
        if (!adjusted) {
          // The chain's first block has no parent here: its deficit is
          // taken from the sub-slot that this block finished.
          if (!prev_record) throw std::out_of_range("the recent chain's first block finishes a sub-slot");
          // With 16 blocks per challenge block a deficit of 16 becomes 0, while 5 stays 5. The
          // corrected record must replace the copies in both the cache and the result, since the
          // deficit of the next block is computed from it.
          prev_record->deficit = uint8(deficit.value() % constants.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value());
          cache.add_block_record(*prev_record);
          records.back() = *prev_record;
          adjusted = true;
        }
        deficit = calculate_deficit(constants, uint32(prev_record->height.value() + 1), &*prev_record, overflow,
                                    block.finished_sub_slots.size());
        // The full checks look back along the chain, so enough sub-slots and transaction blocks
        // must precede this block; the counters are raised at the end of each round and do not
        // include it yet. With the tip at 5000, heights 4901 to 5000 qualify by distance.
        if (sub_slots > 2 && transaction_blocks > 11 &&
            tip_height - block.height().value() < kRecentBlocksFullyValidated) {
          const HeaderValidationResult result = validate_finished_header_block(
              constants, cache, block, false, diff, ssi, clock, ses_blocks > 2);
          if (result.error) {
            log().error("block {} failed validation {}", block.header_hash(), result.error->what());
            return std::nullopt;
          }
          required_iters = result.required_iters.value();
        } else {
          const RewardChainBlock& rcb = block.reward_chain_block;
          const bytes32 cc_sp_hash = rcb.challenge_chain_sp_vdf ? rcb.challenge_chain_sp_vdf->output.get_hash()
                                                                : *challenge;
          // As in validate_pospace, an overflow block answers the challenge of the preceding
          // sub-slot. The required iterations derived from the quality go into the block's record.
          const std::optional<bytes32> quality = verify_and_get_quality_string(
              rcb.proof_of_space, constants, overflow ? *prev_challenge : *challenge, cc_sp_hash);
          if (!quality) {
            log().error("could not verify proof of space block {} {}", block.height(), overflow);
            return std::nullopt;
          }
          required_iters = calculate_iterations_quality(constants.DIFFICULTY_CONSTANT_FACTOR, *quality,
                                                        rcb.proof_of_space.size, diff, cc_sp_hash);
        }
      }
      std::optional<SubEpochSummary> block_ses;
      // The index was advanced past the matched summary in the slot loop, hence the minus one.
      if (ses) block_ses = summaries[ses_idx - 1];
      BlockRecord record = header_block_to_sub_block_record(constants, required_iters, block, ssi, overflow, deficit,
                                                            block.height(), std::move(block_ses));
      // Must happen before the next round, because full header validation receives this cache as
      // its view of the preceding blocks.
      cache.add_block_record(record);
      if (block.first_in_sub_slot()) ++sub_slots;
      if (block.is_transaction_block()) ++transaction_blocks;
      if (ses) ++ses_blocks;
      records.push_back(record);
      // The move empties the local record, so the cache and the result list have to take their
      // copies first.
      prev_record = std::move(record);
      // A requested stop gives the same empty result as an invalid chain, so a caller that needs
      // to tell them apart has to look at the stop token.
      if (stop.stop_requested()) {
        log().info("cancelling block {} validation, shutdown requested", block.header_hash());
        return std::nullopt;
      }
    }
    return records;
  });
}

// Runs the checks in order and ends at the first failure; an empty batch passes. A requested stop
// also returns false, even after the last check has succeeded, so false alone does not prove a bad
// VDF.
bool validate_vdf_batch(const ConsensusConstants& constants, std::span<const VdfCheck> checks, std::stop_token stop) {
  for (const VdfCheck& check : checks) {
    if (!is_valid(check.proof, constants, check.input, check.info)) return false;
    if (stop.stop_requested()) {
      log().info("cancelling VDF validation, shutdown requested");
      return false;
    }
  }
  return true;
}

}  // namespace morv
