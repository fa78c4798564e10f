/*
 * Keeps in memory what the node needs near the chain's tip: candidate and unfinished blocks,
 * recent sub-slots with their signage points, and items that arrived before the block they build
 * on. A stored sub-slot pairs the end-of-slot bundle that opened it with the total iterations at
 * its start; the genesis sub-slot has no bundle. An incoming sub-slot end or signage point first
 * goes through a const planning step that refuses it, parks it or lists its VDF checks, and it is
 * stored once those pass. Parked items wait under a reward-chain challenge until new_peak rebuilds
 * the sub-slot list and retries those waiting on the new peak's challenge.
 */
#include "morv/full_node/full_node_store.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/make_sub_epoch_summary.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/consensus/vdf_check.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger l("morv.full_node.full_node_store");
  return l;
}

// A point with none of its four parts set. The lookups return it for index 0, the start of a
// sub-slot, where no signage point VDF is stored; callers must tell it apart from nullopt, which
// means not found.
SignagePoint empty_signage_point() { return SignagePoint{}; }

// The planning and parking code dereferences these optionals without further tests, so it relies
// on this check having passed first.
bool is_complete(const SignagePoint& sp) {
  return sp.cc_vdf.has_value() && sp.cc_proof.has_value() && sp.rc_vdf.has_value() && sp.rc_proof.has_value();
}

// The check of a challenge-chain style proof: from `start` over the part of
// the VDF since then, or, for a proof normalised to identity, from the
// default element over the whole VDF.
VdfCheck start_or_identity_check(const VDFProof& proof, const ClassgroupElement& start, const VDFInfo& partial,
                                 const VDFInfo& whole) {
  // The two cases differ in the iterations they cover: a normalised proof is checked against the
  // full count in whole, any other against the shorter count in partial, starting at the given
  // element.
  if (proof.normalized_to_identity) return VdfCheck{proof, ClassgroupElement::get_default_element(), whole};
  return VdfCheck{proof, start, partial};
}

}  // namespace

// Stops at the first check that fails. An empty list passes, which is how a signage point planned
// with skip_vdf_validation gets through.
bool run_vdf_checks(const ConsensusConstants& constants, const std::vector<VdfCheck>& checks) {
  return std::all_of(checks.begin(), checks.end(), [&constants](const VdfCheck& c) {
    return is_valid(c.proof, constants, c.input, c.info);
  });
}

// Items keyed by a reward-chain challenge, bounded in count over all keys
// and in age; the oldest entries go first. Entries of a key keep their
// order of arrival.
template <class T>
class FullNodeStore::FutureCache {
 public:
  // The sequence number ties an entry to its element in order_, and the time is used only for
  // expiry. Eviction goes by sequence number, so a changed clock cannot reorder entries.
  struct Entry {
    std::uint64_t seq;
    double time;
    T item;
  };

  explicit FutureCache(std::size_t limit) : limit_(limit) {}

  // Expires old entries first, then inserts, then evicts until the count is within the limit. The
  // new entry has the highest sequence number, so it outlives the others unless the limit is 0.
  // Duplicates are not detected here; a caller that minds must look first.
  void add(const bytes32& key, T item, double now) {
    drop_older_than(now - kFutureCacheMaxAgeSeconds);
    const std::uint64_t seq = next_seq_++;
    by_key_[key].push_back(Entry{seq, now, std::move(item)});
    order_.emplace(seq, key);
    while (order_.size() > limit_) drop_oldest();
  }

  // The pointer leads into the map's own vector, so it must not be kept across a call that adds,
  // takes or drops entries.
  const std::vector<Entry>* find(const bytes32& key) const {
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : &it->second;
  }

  // Empties the key and hands its items over by value. The caller can therefore park items under
  // the same key again while looping over the result, as new_peak does.
  std::vector<T> take(const bytes32& key) {
    std::vector<T> out;
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return out;
    for (Entry& e : it->second) {
      // Both containers must lose the entry together: a number left in order_ would later send
      // drop_oldest to a key that is gone.
      order_.erase(e.seq);
      out.push_back(std::move(e.item));
    }
    by_key_.erase(it);
    return out;
  }

  // Entries are stamped in order of arrival; should the wall clock go back,
  // a younger entry behind an older one waits for its turn at the front.
  void drop_older_than(double cutoff) {
    while (!order_.empty() && by_key_.at(order_.begin()->second).front().time < cutoff) drop_oldest();
  }

  // Counts entries, not keys, since order_ has one element for each entry.
  std::size_t size() const { return order_.size(); }

 private:
  // The lowest sequence number overall is also the lowest within its key, and a key's vector is in
  // order of arrival, so the entry to remove is at the vector's front. Must not be called on an
  // empty cache.
  void drop_oldest() {
    auto first = order_.begin();
    auto it = by_key_.find(first->second);
    it->second.erase(it->second.begin());
    // No key is left with an empty vector; drop_older_than calls front() on what it finds and
    // depends on that.
    if (it->second.empty()) by_key_.erase(it);
    // The map element goes last because the lookup above reads the key through this iterator.
    order_.erase(first);
  }

  std::size_t limit_;
  std::uint64_t next_seq_ = 0;
  // Holds the same entries as order_, grouped by key; every change has to touch both.
  std::unordered_map<bytes32, std::vector<Entry>> by_key_;
  std::map<std::uint64_t, bytes32> order_;  // sequence number -> key, oldest first
};

// What plan_sub_slot decided about a sub-slot end, without changing the store. It starts as
// refused, so any early return in the planner is a refusal unless the outcome was set first.
struct FullNodeStore::SubSlotPlan {
  enum class Outcome { kAlreadyStored, kRefused, kPark, kCheck } outcome = Outcome::kRefused;
  // Meaningful only with kPark: the reward-chain challenge the bundle has to wait for.
  bytes32 park_key{};
  // Meaningful only with kCheck: the total iterations at which the sub-slot opened by the bundle
  // starts.
  uint128 new_start{};
  std::vector<VdfCheck> checks;
};

// The same idea for a signage point. There is no outcome for one already stored: a repeat is
// planned again and overwrites its position.
struct FullNodeStore::SignagePointPlan {
  enum class Outcome { kRefused, kPark, kCheck } outcome = Outcome::kRefused;
  // Index into finished_sub_slots_, valid only with kCheck and only until that list changes.
  std::size_t slot = 0;
  std::vector<VdfCheck> checks;
};

FullNodeStore::FullNodeStore(ConsensusConstants constants, const async::Clock& clock)
    : constants_(std::move(constants)),
      clock_(clock),
      future_eos_cache_(std::make_unique<FutureCache<EndOfSubSlotBundle>>(kMaxFutureEos)),
      future_sp_cache_(std::make_unique<FutureCache<std::pair<uint8, SignagePoint>>>(kMaxFutureSignagePoints)),
      future_ip_cache_(std::make_unique<FutureCache<NewInfusionPointVDF>>(kMaxFutureInfusionPoints)) {
  // Needs constants_, since the genesis sub-slot is sized by NUM_SPS_SUB_SLOT. From here on the
  // list has an entry, which plan_sub_slot relies on when it takes back().
  initialize_genesis_sub_slot();
}

// Defined here rather than in the header because destroying the unique_ptr members needs the
// complete FutureCache type, which exists only in this file.
FullNodeStore::~FullNodeStore() = default;

double FullNodeStore::now() const { return clock_.unix_now(); }

// ---------------------------------------------------------------- candidates

void FullNodeStore::add_candidate_block(const bytes32& quality_string, uint32 height,
                                        std::shared_ptr<const UnfinishedBlock> block, bool backup) {
  auto& map = backup ? candidate_backup_blocks_ : candidate_blocks_;
  // A later candidate with the same quality string replaces the earlier one in its map. The main
  // and backup maps are separate, so a backup never displaces a main candidate.
  map.insert_or_assign(quality_string, CandidateBlock{height, std::move(block)});
}

std::optional<FullNodeStore::CandidateBlock> FullNodeStore::get_candidate_block(const bytes32& quality_string,
                                                                                bool backup) const {
  const auto& map = backup ? candidate_backup_blocks_ : candidate_blocks_;
  auto it = map.find(quality_string);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The bound is exclusive: with height 100, candidates at 99 go and those at 100 stay.
void FullNodeStore::clear_candidate_blocks_below(uint32 height) {
  auto below = [height](const auto& kv) { return kv.second.height < height; };
  std::erase_if(candidate_blocks_, below);
  std::erase_if(candidate_backup_blocks_, below);
}

// --------------------------------------------------------- unfinished blocks

bool FullNodeStore::seen_unfinished_block(const bytes32& object_hash) {
  // One call both tests and records: the first call for a hash returns false, later ones return
  // true until the set is cleared. Calling it merely to look would mark the block as seen.
  return !seen_unfinished_blocks_.insert(object_hash).second;
}

void FullNodeStore::clear_seen_unfinished_blocks() { seen_unfinished_blocks_.clear(); }

void FullNodeStore::add_unfinished_block(uint32 height, std::shared_ptr<const UnfinishedBlock> block,
                                         PreValidationResult result) {
  // The hash has to be taken before the block pointer is moved into the entry below. It is the key
  // for every later lookup, and a second block with the same hash replaces the first along with
  // its validation result.
  const bytes32 reward_hash = block->partial_hash();
  unfinished_blocks_.insert_or_assign(reward_hash,
                                      UnfinishedBlockEntry{height, std::move(block), std::move(result)});
}

std::shared_ptr<const UnfinishedBlock> FullNodeStore::get_unfinished_block(
    const bytes32& unfinished_reward_hash) const {
  auto it = unfinished_blocks_.find(unfinished_reward_hash);
  return it == unfinished_blocks_.end() ? nullptr : it->second.block;
}

std::optional<PreValidationResult> FullNodeStore::get_unfinished_block_result(
    const bytes32& unfinished_reward_hash) const {
  auto it = unfinished_blocks_.find(unfinished_reward_hash);
  if (it == unfinished_blocks_.end()) return std::nullopt;
  return it->second.result;
}

// Gives out the live map, not a copy, so iterators and references into it can be invalidated by
// adding or removing blocks.
const std::unordered_map<bytes32, FullNodeStore::UnfinishedBlockEntry>& FullNodeStore::get_unfinished_blocks()
    const {
  return unfinished_blocks_;
}

void FullNodeStore::clear_unfinished_blocks_below(uint32 height) {
  std::erase_if(unfinished_blocks_, [height](const auto& kv) { return kv.second.height < height; });
}

void FullNodeStore::remove_unfinished_block(const bytes32& unfinished_reward_hash) {
  unfinished_blocks_.erase(unfinished_reward_hash);
}

// ------------------------------------------------------------- future caches

void FullNodeStore::add_to_future_ip(const NewInfusionPointVDF& infusion_point) {
  // Filed under the challenge its reward-chain VDF starts from, which is what new_peak and
  // new_finished_sub_slot look up. Nothing is verified or deduplicated at this stage.
  future_ip_cache_->add(infusion_point.reward_chain_ip_vdf.challenge, infusion_point, now());
}

void FullNodeStore::add_to_future_sp(const SignagePoint& signage_point, uint8 index) {
  // An incomplete point is dropped without a word; the key below is read from rc_vdf, which must
  // be present.
  if (!is_complete(signage_point)) return;
  if (in_future_sp_cache(signage_point, index)) return;
  const bytes32& challenge = signage_point.rc_vdf->challenge;
  future_sp_cache_->add(challenge, {index, signage_point}, now());
  log().info("Don't have rc hash {}. caching signage point {}.", challenge, index);
}

// Two points count as the same when index and reward-chain VDF agree. The proofs and the
// challenge-chain VDF are not compared, so a copy differing only in those is treated as already
// cached.
bool FullNodeStore::in_future_sp_cache(const SignagePoint& signage_point, uint8 index) const {
  if (!signage_point.rc_vdf.has_value()) return false;
  const auto* entries = future_sp_cache_->find(signage_point.rc_vdf->challenge);
  if (entries == nullptr) return false;
  return std::any_of(entries->begin(), entries->end(), [&](const auto& e) {
    return e.item.first == index && e.item.second.rc_vdf == signage_point.rc_vdf;
  });
}

// Returns copies and leaves the entries cached, unlike the take() used by new_peak, so the same
// infusion points can be returned again until they expire, are evicted or are taken.
std::vector<NewInfusionPointVDF> FullNodeStore::get_future_ip(const bytes32& rc_challenge) const {
  std::vector<NewInfusionPointVDF> out;
  if (const auto* entries = future_ip_cache_->find(rc_challenge)) {
    for (const auto& e : *entries) out.push_back(e.item);
  }
  return out;
}

void FullNodeStore::add_to_future_eos(const bytes32& rc_challenge, const EndOfSubSlotBundle& eos) {
  future_eos_cache_->add(rc_challenge, eos, now());
  log().info("Don't have challenge hash {}, caching EOS", rc_challenge);
}

// Adding to a cache expires only that cache's old entries, so one that receives nothing keeps
// stale items until this runs.
void FullNodeStore::clear_old_cache_entries() {
  const double cutoff = now() - kFutureCacheMaxAgeSeconds;
  future_eos_cache_->drop_older_than(cutoff);
  future_sp_cache_->drop_older_than(cutoff);
  future_ip_cache_->drop_older_than(cutoff);
}

FullNodeStore::FutureCacheSizes FullNodeStore::future_cache_sizes() const {
  return {future_eos_cache_->size(), future_sp_cache_->size(), future_ip_cache_->size()};
}

// ------------------------------------------------------------------ sub-slots

void FullNodeStore::clear_slots() { finished_sub_slots_.clear(); }

// Resets the list to one sub-slot that starts at 0 iterations and has no bundle. Readers treat the
// missing bundle as the genesis challenge on both the challenge and reward chains.
void FullNodeStore::initialize_genesis_sub_slot() {
  clear_slots();
  finished_sub_slots_.push_back(
      SubSlot{std::nullopt, std::vector<std::optional<SignagePoint>>(constants_.NUM_SPS_SUB_SLOT.value()), uint128(0)});
}

// Finds the sub-slot opened by the bundle with this challenge-chain hash. The returned iterations
// are those at its start, not its end. The genesis sub-slot has no bundle and so is never found
// here.
std::optional<FullNodeStore::FoundSubSlot> FullNodeStore::get_sub_slot(const bytes32& cc_hash) const {
  for (std::size_t i = 0; i < finished_sub_slots_.size(); ++i) {
    const SubSlot& slot = finished_sub_slots_[i];
    if (slot.eos.has_value() && slot.eos->challenge_chain.get_hash() == cc_hash) {
      return FoundSubSlot{*slot.eos, i, slot.start_total_iters};
    }
  }
  return std::nullopt;
}

FullNodeStore::SubSlotPlan FullNodeStore::plan_sub_slot(const EndOfSubSlotBundle& eos,
                                                        const BlockchainInterface& blocks,
                                                        const std::optional<BlockRecord>& peak,
                                                        const FullBlock* peak_full_block) const {
  using Outcome = SubSlotPlan::Outcome;
  // Starts as kRefused; the bare returns below rely on that.
  SubSlotPlan plan;
  const SubSlot& last = finished_sub_slots_.back();
  const bytes32 cc_challenge = last.eos ? last.eos->challenge_chain.get_hash() : constants_.GENESIS_CHALLENGE;
  bytes32 rc_challenge = last.eos ? last.eos->reward_chain.get_hash() : constants_.GENESIS_CHALLENGE;

  // Compares the whole bundle against every stored one, and must come before the successor test: a
  // bundle already stored would not follow the last sub-slot and would be reported as refused.
  for (const SubSlot& slot : finished_sub_slots_) {
    if (slot.eos == eos) {
      plan.outcome = Outcome::kAlreadyStored;
      return plan;
    }
  }
  // It must follow the last sub-slot we hold.
  if (eos.challenge_chain.challenge_chain_end_of_slot_vdf.challenge != cc_challenge) return plan;

  // The last sub-slot runs at the peak's sub-slot iterations, unless a
  // sub-slot end after the peak set new ones (at an epoch boundary).
  uint64 sub_slot_iters = peak ? peak->sub_slot_iters : constants_.SUB_SLOT_ITERS_STARTING;
  // The loop does not stop at the first match, so the latest sub-slot end that sets new iterations
  // wins.
  if (peak) {
    for (const SubSlot& slot : finished_sub_slots_) {
      if (slot.eos && slot.start_total_iters > peak->total_iters && slot.eos->challenge_chain.new_sub_slot_iters) {
        sub_slot_iters = *slot.eos->challenge_chain.new_sub_slot_iters;
      }
    }
  }
  // For example, a last sub-slot starting at 1000 with 500 iterations ends at 1500, and that is
  // where the sub-slot opened by this bundle starts.
  const uint128 new_start = checked_add<uint128>(last.start_total_iters, sub_slot_iters);

  ClassgroupElement cc_start = ClassgroupElement::get_default_element();
  std::optional<ClassgroupElement> icc_start = ClassgroupElement::get_default_element();
  std::optional<bytes32> icc_challenge;
  uint64 iters = sub_slot_iters;
  uint64 icc_iters = sub_slot_iters;

  if (peak && peak->total_iters > last.start_total_iters) {
    // The peak lies in the last sub-slot: the sub-slot's chains continue
    // from the peak's infusion point.
    if (new_start < peak->total_iters) return plan;
    // Taken from the bundle itself, so what decides is the comparison with the peak's own
    // challenge a few lines down. On a mismatch it becomes the parking key, under which new_peak
    // finds the bundle once that block is the peak.
    rc_challenge = eos.reward_chain.end_of_slot_vdf.challenge;
    cc_start = peak->challenge_vdf_output;
    // Only the stretch after the peak remains to be proved. With the sub-slot from 1000 to 1500
    // and the peak at 1200, this is 300, while the challenge-chain VDF in the bundle still states
    // all 500.
    iters = checked_sub<uint64>(new_start, peak->total_iters);
    if (peak->reward_infusion_new_challenge != rc_challenge) {
      // It builds on a block we do not have (yet).
      plan.outcome = Outcome::kPark;
      plan.park_key = rc_challenge;
      return plan;
    }
    const auto min_blocks = constants_.MIN_BLOCKS_PER_CHALLENGE_BLOCK.value();
    // The deficit tells where the infused challenge chain stands at the peak. If min_blocks were
    // 16, a deficit of 16 means there is none, 15 means it begins at the peak with the default
    // element, and anything lower continues from the peak's infused output.
    if (peak->deficit.value() == min_blocks) {
      icc_start = std::nullopt;
    } else if (peak->deficit.value() + 1 == min_blocks) {
      icc_start = ClassgroupElement::get_default_element();
    } else {
      icc_start = peak->infused_challenge_vdf_output;
    }
    // With the deficit at min_blocks, icc_challenge stays empty, and the end of this function then
    // refuses a bundle that carries an infused challenge chain.
    if (peak->deficit.value() < min_blocks) {
      const BlockRecord* curr = &*peak;
      // Walks back to where the infused chain got its challenge: the challenge block itself, or
      // the first block of the sub-slot if the chain came in from an earlier one.
      while (!curr->is_challenge_block(constants_) && !curr->first_in_sub_slot()) {
        curr = &blocks.block_record(curr->prev_hash);
      }
      if (curr->is_challenge_block(constants_)) {
        icc_challenge = curr->challenge_block_info_hash;
        // Counted from the challenge block, not from the peak. With the sub-slot ending at 1500,
        // the challenge block at 1100 and the peak at 1200, the bundle must state 400, while the
        // proof is checked over the 300 after the peak.
        icc_iters = checked_sub<uint64>(new_start, curr->total_iters);
      } else {
        icc_challenge = curr->finished_infused_challenge_slot_hashes.value().back();
        icc_iters = sub_slot_iters;
      }
    }
    const bool can_finish_se =
        can_finish_sub_and_full_epoch(constants_, blocks, peak->height, peak->prev_hash, peak->deficit,
                                      peak->sub_epoch_summary_included.has_value())
            .first;
    // Where a sub-epoch can end after the peak, the bundle must commit to the summary computed
    // here. The comparison is between optionals, so a bundle with a hash is refused when no
    // summary is due, and one without is refused when one is.
    if (can_finish_se) {
      // The summary is computed from the full block, not the record, so a caller passing a peak
      // must pass its block too for this case.
      if (peak_full_block == nullptr) throw ValueError("new_finished_sub_slot: a peak without its full block");
      const std::optional<SubEpochSummary> ses =
          next_sub_epoch_summary(constants_, blocks, peak->required_iters, *peak_full_block, true);
      const std::optional<bytes32> expected = ses ? std::optional<bytes32>(ses->get_hash()) : std::nullopt;
      if (eos.challenge_chain.subepoch_summary_hash != expected) {
        log().warning("SES not correct {} {}", expected ? fmt::format("{}", *expected) : "None",
                      eos.challenge_chain.to_json_dict().dump());
        return plan;
      }
    }
  } else {
    // No block in the last sub-slot: every chain runs from its start. The
    // infused challenge chain goes on only while the challenge period that
    // an earlier sub-slot began is open.
    if (last.eos && last.eos->infused_challenge_chain.has_value() &&
        last.eos->reward_chain.deficit != constants_.MIN_BLOCKS_PER_CHALLENGE_BLOCK) {
      icc_challenge = last.eos->infused_challenge_chain->get_hash();
    }
  }

  const VDFInfo& cc_vdf = eos.challenge_chain.challenge_chain_end_of_slot_vdf;
  const VDFInfo cc_partial{cc_challenge, iters, cc_vdf.output};
  // The output is copied from the bundle, so this compares only challenge and iteration count;
  // whether the output is right is left to the proof. The count must be that of the whole
  // sub-slot, even when the proof starts at the peak.
  if (cc_vdf != VDFInfo{cc_challenge, sub_slot_iters, cc_vdf.output}) return plan;
  plan.checks.push_back(start_or_identity_check(eos.proofs.challenge_chain_slot_proof, cc_start, cc_partial, cc_vdf));

  const VDFInfo& rc_vdf = eos.reward_chain.end_of_slot_vdf;
  // Unlike the challenge chain, the reward chain restarts at each infusion, so its VDF states just
  // the iterations since the peak and is checked from the default element.
  if (rc_vdf != VDFInfo{rc_challenge, iters, rc_vdf.output}) return plan;
  plan.checks.push_back(VdfCheck{eos.proofs.reward_chain_slot_proof, ClassgroupElement::get_default_element(), rc_vdf});

  if (icc_challenge) {
    // Once a challenge is expected, the chain, its proof and a starting element must all be there;
    // the opposite case below refuses a bundle that has either the chain or the proof.
    if (!eos.infused_challenge_chain || !eos.proofs.infused_challenge_chain_slot_proof || !icc_start) return plan;
    const VDFInfo& icc_vdf = eos.infused_challenge_chain->infused_challenge_chain_end_of_slot_vdf;
    if (icc_vdf != VDFInfo{*icc_challenge, icc_iters, icc_vdf.output}) return plan;
    plan.checks.push_back(start_or_identity_check(*eos.proofs.infused_challenge_chain_slot_proof, *icc_start,
                                                  VDFInfo{*icc_challenge, iters, icc_vdf.output}, icc_vdf));
  } else if (eos.infused_challenge_chain || eos.proofs.infused_challenge_chain_slot_proof) {
    return plan;
  }
  // Set last, because a refusal part way through can leave some checks in the plan. Callers must
  // look at the outcome before using them.
  plan.outcome = Outcome::kCheck;
  plan.new_start = new_start;
  return plan;
}

// Lets a caller obtain the checks without storing anything. An empty result covers refused, parked
// and already stored alike, so it does not mean the bundle is valid.
std::vector<VdfCheck> FullNodeStore::sub_slot_vdf_checks(const EndOfSubSlotBundle& eos,
                                                         const BlockchainInterface& blocks,
                                                         const std::optional<BlockRecord>& peak,
                                                         const FullBlock* peak_full_block) const {
  SubSlotPlan plan = plan_sub_slot(eos, blocks, peak, peak_full_block);
  if (plan.outcome != SubSlotPlan::Outcome::kCheck) return {};
  return std::move(plan.checks);
}

// A value means the sub-slot is in the list, either just added or there before; nullopt means it
// was refused, parked or failed a check. The vector lists infusion points that were waiting for
// this sub-slot and is often empty.
std::optional<std::vector<NewInfusionPointVDF>> FullNodeStore::new_finished_sub_slot(
    const EndOfSubSlotBundle& eos, const BlockchainInterface& blocks, const std::optional<BlockRecord>& peak,
    const FullBlock* peak_full_block) {
  using Outcome = SubSlotPlan::Outcome;
  SubSlotPlan plan = plan_sub_slot(eos, blocks, peak, peak_full_block);
  switch (plan.outcome) {
    case Outcome::kAlreadyStored:
      return std::vector<NewInfusionPointVDF>{};
    case Outcome::kRefused:
      return std::nullopt;
    case Outcome::kPark:
      add_to_future_eos(plan.park_key, eos);
      return std::nullopt;
    case Outcome::kCheck:
      break;
  }
  if (!run_vdf_checks(constants_, plan.checks)) return std::nullopt;
  // The new entry starts with no signage points, but has a position for every index, so that later
  // writes by index stay in range.
  finished_sub_slots_.push_back(
      SubSlot{eos, std::vector<std::optional<SignagePoint>>(constants_.NUM_SPS_SUB_SLOT.value()), plan.new_start});
  recent_eos_.put(eos.challenge_chain.get_hash(), RecentEos{eos, now()});
  // An infusion point that follows directly on this sub-slot's end has the bundle's reward-chain
  // hash as its challenge.
  return get_future_ip(eos.reward_chain.get_hash());
}

// Collects the sub-slot ends between the previous block and last_challenge, the latter included.
// If the block's chain stands at A and the store holds B after A and C after B, asking for C gives
// B and C, asking for A gives an empty vector, and asking for an unknown hash gives nullopt.
std::optional<std::vector<EndOfSubSlotBundle>> FullNodeStore::get_finished_sub_slots(
    const BlockchainInterface& blocks, const std::optional<BlockRecord>& prev_block,
    const bytes32& last_challenge) const {
  bytes32 chain_challenge = constants_.GENESIS_CHALLENGE;
  if (!prev_block) {
    // Without a block, the store must still start at the genesis sub-slot.
    if (finished_sub_slots_.front().eos.has_value()) {
      log().warning("No previous block, but the stored sub-slots do not start at genesis");
      return std::nullopt;
    }
  } else {
    // Goes back to the nearest block that began a sub-slot; the last challenge hash it finished is
    // where the chain stands.
    const BlockRecord* curr = &*prev_block;
    while (!curr->first_in_sub_slot() && curr->height.value() > 0) curr = &blocks.block_record(curr->prev_hash);
    // A genesis block that finished no sub-slot answers the genesis challenge.
    if (curr->first_in_sub_slot()) chain_challenge = curr->finished_challenge_slot_hashes->back();
  }
  if (chain_challenge == last_challenge) return std::vector<EndOfSubSlotBundle>{};

  std::vector<EndOfSubSlotBundle> collected;
  bool connected = false;
  // Starts at the second entry, so the bundle of the first is never part of the answer.
  for (std::size_t i = 1; i < finished_sub_slots_.size(); ++i) {
    const std::optional<EndOfSubSlotBundle>& eos = finished_sub_slots_[i].eos;
    if (!eos) continue;
    // Stays set once a bundle starts from the chain's challenge. Bundles before that point are
    // skipped, as they do not extend this block's chain.
    if (eos->challenge_chain.challenge_chain_end_of_slot_vdf.challenge == chain_challenge) connected = true;
    if (!connected) continue;
    collected.push_back(*eos);
    if (eos->challenge_chain.get_hash() == last_challenge) return collected;
  }
  log().warning("Did not find hash {} connected to {}", last_challenge, chain_challenge);
  return std::nullopt;
}

// ------------------------------------------------------------ signage points

FullNodeStore::SignagePointPlan FullNodeStore::plan_signage_point(uint8 index, const BlockchainInterface& blocks,
                                                                  const std::optional<BlockRecord>& peak,
                                                                  uint64 next_sub_slot_iters,
                                                                  const SignagePoint& sp,
                                                                  bool skip_vdf_validation) const {
  using Outcome = SignagePointPlan::Outcome;
  // Index and completeness failures return while the outcome is still kRefused, so such points are
  // not cached.
  SignagePointPlan plan;
  const auto num_sps = constants_.NUM_SPS_SUB_SLOT.value();
  const uint64 sub_slot_iters =
      (!peak || peak->height.value() < 2) ? constants_.SUB_SLOT_ITERS_STARTING : peak->sub_slot_iters;
  // Index 0 is the start of the sub-slot and has no signage point of its own; valid indices run
  // from 1 to num_sps - 1.
  if (index.value() == 0 || index.value() >= num_sps) return plan;
  // A signage point lacking a part cannot be checked or stored.
  if (!is_complete(sp)) return plan;

  // From here on, a return without kCheck parks the point. That covers an unknown sub-slot, a
  // wrong iteration count and a reward chain that does not match.
  plan.outcome = Outcome::kPark;
  for (std::size_t s = 0; s < finished_sub_slots_.size(); ++s) {
    const SubSlot& slot = finished_sub_slots_[s];
    const bytes32 ss_challenge = slot.eos ? slot.eos->challenge_chain.get_hash() : constants_.GENESIS_CHALLENGE;
    const bytes32 ss_reward = slot.eos ? slot.eos->reward_chain.get_hash() : constants_.GENESIS_CHALLENGE;
    if (ss_challenge != sp.cc_vdf->challenge) continue;

    // A sub-slot after the peak's may already run at the next sub-slot
    // iterations.
    const bool future_sub_slot = peak && slot.start_total_iters > peak->total_iters;
    // Integer division gives the spacing. With 6400 iterations and 64 positions it is 100, so
    // index 3 lies 300 into the sub-slot, and in one starting at 10000 its total is 10300.
    const std::uint64_t interval = (future_sub_slot ? next_sub_slot_iters : sub_slot_iters).value() / num_sps;
    const uint64 delta_iters = checked_mul<uint64>(interval, index.value());
    const uint128 sp_total_iters = checked_add<uint128>(slot.start_total_iters, delta_iters);

    // The signage point's VDFs run from the last block before it in this
    // sub-slot, or from the sub-slot's start when there is none. A block
    // first in a later sub-slot says nothing about this one (an overflow
    // block's signage point lies in the sub-slot before its infusion), so
    // the walk goes on past it.
    const BlockRecord* curr = peak ? &*peak : nullptr;
    // Without a peak curr is null, so the uses of curr below are all guarded by this flag.
    bool from_start = !peak || future_sub_slot;
    if (!from_start) {
      while (curr->total_iters > slot.start_total_iters && curr->total_iters > sp_total_iters) {
        // Two reasons to stop: there is nothing before height 0, and a block that was first in
        // this sub-slot, yet lies after the signage point, shows that no block of the sub-slot
        // precedes it.
        if (curr->height.value() == 0 ||
            (curr->first_in_sub_slot() && curr->ip_sub_slot_total_iters(constants_) <= slot.start_total_iters)) {
          from_start = true;
          break;
        }
        curr = &blocks.block_record(curr->prev_hash);
      }
      if (curr->total_iters <= slot.start_total_iters) from_start = true;
    }
    // Continuing the numbers above, a last block at 10120 leaves 180 iterations to the point at
    // 10300; with no block before it in the sub-slot the full 300 apply.
    const uint64 iters = from_start ? delta_iters : checked_sub<uint64>(sp_total_iters, curr->total_iters);
    const VDFInfo cc_expected{ss_challenge, iters, sp.cc_vdf->output};
    const VDFInfo rc_expected{from_start ? ss_reward : curr->reward_infusion_new_challenge, iters,
                              sp.rc_vdf->output};

    // The point always states its challenge-chain iterations from the start of the sub-slot, even
    // when its proof covers only the part since the last block.
    if (*sp.cc_vdf != VDFInfo{ss_challenge, delta_iters, sp.cc_vdf->output}) return plan;
    // A reward chain other than the expected one: probably an outdated
    // signage point, or one for a block we do not have yet.
    if (sp.rc_vdf->challenge != rc_expected.challenge) return plan;
    // Skipping leaves out the reward-chain iteration count and both proofs. The challenges and the
    // challenge-chain iteration count have still been compared by now.
    if (!skip_vdf_validation) {
      if (*sp.rc_vdf != rc_expected) return plan;
      const ClassgroupElement start =
          from_start ? ClassgroupElement::get_default_element() : curr->challenge_vdf_output;
      plan.checks.push_back(start_or_identity_check(*sp.cc_proof, start, cc_expected, *sp.cc_vdf));
      plan.checks.push_back(VdfCheck{*sp.rc_proof, ClassgroupElement::get_default_element(), *sp.rc_vdf});
    }
    plan.outcome = Outcome::kCheck;
    plan.slot = s;
    return plan;
  }
  return plan;
}

std::vector<VdfCheck> FullNodeStore::signage_point_vdf_checks(uint8 index, const BlockchainInterface& blocks,
                                                              const std::optional<BlockRecord>& peak,
                                                              uint64 next_sub_slot_iters,
                                                              const SignagePoint& signage_point) const {
  // No outcome test is needed: checks are added only on the path that ends in kCheck, so a refused
  // or parked point yields an empty list.
  return plan_signage_point(index, blocks, peak, next_sub_slot_iters, signage_point, false).checks;
}

bool FullNodeStore::new_signage_point(uint8 index, const BlockchainInterface& blocks,
                                      const std::optional<BlockRecord>& peak, uint64 next_sub_slot_iters,
                                      const SignagePoint& signage_point, bool skip_vdf_validation) {
  using Outcome = SignagePointPlan::Outcome;
  const SignagePointPlan plan =
      plan_signage_point(index, blocks, peak, next_sub_slot_iters, signage_point, skip_vdf_validation);
  if (plan.outcome == Outcome::kRefused) return false;
  // A point whose proofs fail is parked like one that came early, and gets another try when a peak
  // with its reward-chain challenge arrives.
  if (plan.outcome == Outcome::kPark || !run_vdf_checks(constants_, plan.checks)) {
    add_to_future_sp(signage_point, index);
    return false;
  }
  // The plan has bounded the index, and every sub-slot is created with NUM_SPS_SUB_SLOT positions.
  // A point already at this position is replaced.
  finished_sub_slots_[plan.slot].signage_points[index.value()] = signage_point;
  recent_signage_points_.put(signage_point.cc_vdf->output.get_hash(), RecentSignagePoint{signage_point, now()});
  return true;
}

// Accepts either the hash of a signage point's challenge-chain output or the challenge that opens
// a sub-slot. The latter stands for index 0 and gives the empty point. Every stored point may be
// hashed on the way, as there is no index by output.
std::optional<SignagePoint> FullNodeStore::get_signage_point(const bytes32& cc_output_hash) const {
  if (cc_output_hash == constants_.GENESIS_CHALLENGE) return empty_signage_point();
  for (const SubSlot& slot : finished_sub_slots_) {
    if (slot.eos && slot.eos->challenge_chain.get_hash() == cc_output_hash) return empty_signage_point();
    for (const std::optional<SignagePoint>& sp : slot.signage_points) {
      if (sp && sp->cc_vdf && sp->cc_vdf->output.get_hash() == cc_output_hash) return sp;
    }
  }
  return std::nullopt;
}

namespace {

// Throws instead of reporting not found, since the callers go on to use the index directly on a
// vector.
void check_signage_point_index(const ConsensusConstants& constants, uint8 index) {
  if (index.value() >= constants.NUM_SPS_SUB_SLOT.value()) {
    throw ValueError(fmt::format("signage point index {} is not below {}", index, constants.NUM_SPS_SUB_SLOT));
  }
}

}  // namespace

std::optional<SignagePoint> FullNodeStore::get_signage_point_by_index(const bytes32& challenge_hash, uint8 index,
                                                                      const bytes32& last_rc_infusion) const {
  check_signage_point_index(constants_, index);
  for (const SubSlot& slot : finished_sub_slots_) {
    const bytes32 cc_hash = slot.eos ? slot.eos->challenge_chain.get_hash() : constants_.GENESIS_CHALLENGE;
    if (cc_hash != challenge_hash) continue;
    if (index.value() == 0) return empty_signage_point();
    const std::optional<SignagePoint>& sp = slot.signage_points[index.value()];
    // A point at the right position but built on another infusion is reported as missing, so a
    // caller following a different block does not get one it cannot use.
    if (sp && sp->rc_vdf && sp->rc_vdf->challenge == last_rc_infusion) return sp;
    return std::nullopt;
  }
  return std::nullopt;
}

// Tells whether the point at this index has moved on to another infusion while an earlier one in
// the sub-slot was built on last_rc_infusion. With index 4 on R1 and index 7 on R2, asking for
// index 7 and R1 gives true; without the earlier R1 point the answer is false, as the order of the
// two is unknown.
bool FullNodeStore::have_newer_signage_point(const bytes32& challenge_hash, uint8 index,
                                             const bytes32& last_rc_infusion) const {
  check_signage_point_index(constants_, index);
  for (const SubSlot& slot : finished_sub_slots_) {
    const bytes32 cc_hash = slot.eos ? slot.eos->challenge_chain.get_hash() : constants_.GENESIS_CHALLENGE;
    if (cc_hash != challenge_hash) continue;
    const auto built_on = [&last_rc_infusion](const std::optional<SignagePoint>& sp) {
      return sp && sp->rc_vdf && sp->rc_vdf->challenge == last_rc_infusion;
    };
    const auto& sps = slot.signage_points;
    // The range ends before index itself, so for index 0 it is empty and the result is false.
    const bool found_rc = std::any_of(sps.begin(), sps.begin() + index.value(), built_on);
    const std::optional<SignagePoint>& at_index = sps[index.value()];
    if (found_rc && at_index && at_index->rc_vdf && !built_on(at_index)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------- peak

FullNodeStorePeakResult FullNodeStore::new_peak(const BlockRecord& peak, const FullBlock& peak_full_block,
                                                const std::optional<EndOfSubSlotBundle>& sp_sub_slot,
                                                const std::optional<EndOfSubSlotBundle>& ip_sub_slot,
                                                const std::optional<BlockRecord>& fork_block,
                                                const BlockchainInterface& blocks) {
  const std::size_t num_sps = constants_.NUM_SPS_SUB_SLOT.value();
  if (!ip_sub_slot) {
    // The peak is still in the chain's first sub-slot.
    initialize_genesis_sub_slot();
  } else {
    // The old list is read into these two vectors before clear_slots discards it; positions not
    // copied stay empty.
    std::vector<std::optional<SignagePoint>> sp_sub_slot_sps(num_sps);
    std::vector<std::optional<SignagePoint>> ip_sub_slot_sps(num_sps);
    // After a reorganisation onto other sub-slot iterations no signage
    // point position holds any more; else keep those before the fork.
    if (!fork_block || fork_block->sub_slot_iters == peak.sub_slot_iters) {
      // Without a fork the peak itself is the limit, so points at or after it are dropped as well:
      // they were built without this block's infusion.
      const uint128 fork_total_iters = fork_block ? fork_block->total_iters : peak.total_iters;
      const std::uint64_t interval = calculate_sp_interval_iters(constants_, peak.sub_slot_iters).value();
      for (SubSlot& slot : finished_sub_slots_) {
        if (!slot.eos) continue;
        std::vector<std::optional<SignagePoint>> kept(num_sps);
        for (std::size_t i = 0; i < num_sps && i < slot.signage_points.size(); ++i) {
          const uint128 position = checked_add<uint128>(slot.start_total_iters, checked_mul<uint64>(interval, i));
          // For example, with a start of 10000, an interval of 100 and a limit of 10250, positions
          // 0 to 2 are kept and 3, at 10300, is dropped. A point exactly at the limit goes too.
          if (position < fork_total_iters) kept[i] = slot.signage_points[i];
        }
        // Copies here because the line below may move the same vector away if both bundles are
        // equal.
        if (slot.eos == sp_sub_slot) sp_sub_slot_sps = kept;
        if (slot.eos == ip_sub_slot) ip_sub_slot_sps = std::move(kept);
      }
    }
    clear_slots();
    const uint128 sp_start = peak.sp_sub_slot_total_iters(constants_);
    // A missing bundle stands for genesis in this list, so an entry without one is added only if
    // the sub-slot starts at 0.
    if (sp_sub_slot || sp_start == 0) {
      finished_sub_slots_.push_back(SubSlot{sp_sub_slot, std::move(sp_sub_slot_sps), sp_start});
    }
    finished_sub_slots_.push_back(
        SubSlot{ip_sub_slot, std::move(ip_sub_slot_sps), peak.ip_sub_slot_total_iters(constants_)});
  }

  FullNodeStorePeakResult result;
  // The challenge that items building directly on this block are parked under.
  const bytes32& challenge = peak.reward_infusion_new_challenge;
  const std::optional<BlockRecord> peak_opt = peak;
  // Runs after the list is rebuilt, since planning compares each bundle with the last sub-slot in
  // it. At most one bundle can follow the peak directly, so the loop ends at the first that is
  // accepted.
  for (const EndOfSubSlotBundle& eos : future_eos_cache_->take(challenge)) {
    if (new_finished_sub_slot(eos, blocks, peak_opt, &peak_full_block).has_value()) {
      result.added_eos = eos;
      break;
    }
  }
  for (auto& [index, sp] : future_sp_cache_->take(challenge)) {
    // The point is stored as a copy, so the local one can be moved into the result.
    if (new_signage_point(index, blocks, peak_opt, peak.sub_slot_iters, sp)) {
      result.new_signage_points.emplace_back(index, std::move(sp));
    }
  }
  // Infusion points are handed to the caller as they are; this store does not check their VDFs.
  result.new_infusion_points = future_ip_cache_->take(challenge);
  // What failed again was parked under the same challenge; it had its turn.
  future_eos_cache_->take(challenge);
  // Without this, a point that failed the retry would stay in the cache and take up room until it
  // expired or was evicted.
  future_sp_cache_->take(challenge);

  // The rebuilt list may hold bundles that never went through new_finished_sub_slot, such as those
  // passed in with the peak, so they are recorded here.
  for (const SubSlot& slot : finished_sub_slots_) {
    if (slot.eos) recent_eos_.put(slot.eos->challenge_chain.get_hash(), RecentEos{*slot.eos, now()});
  }
  return result;
}

}  // namespace morv
