/*
 * Holds the admitted transactions in one map, with indexes of raw pointers into it for the orders
 * that eviction, expiry and block building walk. An item enters through `add_to_pool`, which first
 * makes room under the expiry and capacity rules, and leaves through `remove_from_pool`, which
 * unlinks it from the indexes before destroying it. The cost and fee totals move in the same
 * steps, and the fee estimator is told once they have settled. Block building walks the priority
 * order with a fresh deduplication state for one block.
 */
#include "morv/full_node/mempool.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/chain/run_generator.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& mempool_log() {
  static const Logger log("morv.full_node.mempool");
  return log;
}

}  // namespace

// `max_cost` bounds the puzzle run alone. The share for created coins is added afterwards, so the
// result can exceed it.
std::uint64_t run_for_cost(const SerializedProgram& puzzle, const SerializedProgram& solution,
                           std::size_t additions_count, std::uint64_t max_cost) {
  const Cost run = puzzle.run_mempool_with_cost(max_cost, {solution}).first;
  return run + additions_count * CREATE_COIN_CONDITION_COST;
}

// The first sighting of an eligible coin counts in full and is staged in `remembered`; sightings
// in later bundles add to `cost_saving`. Because the merge comes last, an exception halfway does
// not leave a rejected item's coins marked as present in the block.
EligibleCoinSpends::DedupInfo EligibleCoinSpends::get_deduplication_info(
    const SpendBundle& bundle, std::map<bytes32, BundleCoinSpend>& bundle_coin_spends, std::uint64_t max_cost) {
  DedupInfo info;
  std::map<bytes32, DedupCoinSpend> remembered;
  for (const CoinSpend& spend : bundle.coin_spends) {
    const bytes32 coin_id = spend.coin.name();
    auto bcs = bundle_coin_spends.find(coin_id);
    if (bcs == bundle_coin_spends.end()) continue;  // admission keeps both sets equal
    BundleCoinSpend& entry = bcs->second;
    auto unique = [&] {
      info.unique_coin_spends.push_back(entry.coin_spend);
      info.unique_additions.insert(info.unique_additions.end(), entry.additions.begin(), entry.additions.end());
    };
    if (!entry.eligible_for_dedup) {
      unique();
      continue;
    }
    auto known = eligible_spends_.find(coin_id);
    if (known == eligible_spends_.end()) {
      remembered.emplace(coin_id, DedupCoinSpend{entry.coin_spend.solution, std::nullopt});
      unique();
      continue;
    }
    if (known->second.solution != entry.coin_spend.solution) {
      throw ValueError("Solution is different from what we're deduplicating on");
    }
    // Looks for the cost in the block's state, then in the item, and runs the puzzle last. With
    // three items sharing a spend, the second may run it and store the cost, and the third then
    // reads it. The copy in `entry` also spares a later block creation the run.
    std::uint64_t cost = 0;
    if (known->second.cost) {
      cost = *known->second.cost;
    } else if (entry.cost) {
      cost = entry.cost->value();
    } else {
      cost = run_for_cost(entry.coin_spend.puzzle_reveal, entry.coin_spend.solution, entry.additions.size(),
                          max_cost);
      entry.cost = uint64(cost);
      known->second.cost = cost;
    }
    info.cost_saving += cost;
  }
  eligible_spends_.merge(remembered);
  return info;
}

// `seq` is unique, so two entries never compare equal and a set does not drop one for sharing
// another's rate. Rate 5 with seq 9 goes before rate 3 with seq 2, which goes before rate 3 with
// seq 7. Neither field may change while the entry is in such a set.
bool Mempool::ByPriority::operator()(const Entry* a, const Entry* b) const {
  if (a->fee_per_cost != b->fee_per_cost) return a->fee_per_cost > b->fee_per_cost;
  return a->seq < b->seq;
}

Mempool::Mempool(const MempoolInfo& mempool_info, FeeEstimatorInterface& fee_estimator, const async::Clock& clock,
                 std::uint64_t max_coin_amount)
    : mempool_info_(mempool_info), fee_estimator_(&fee_estimator), clock_(&clock), max_coin_amount_(max_coin_amount) {}

// Copies the body, so the result stays valid after the entry is erased.
MempoolItem Mempool::to_item(const Entry& e) const {
  return MempoolItem{e.body.spend_bundle,
                     uint64(e.fee),
                     e.body.npc_result,
                     e.name,
                     e.body.height_added_to_mempool,
                     e.assert_height,
                     e.assert_before_height,
                     e.assert_before_seconds,
                     e.body.bundle_coin_spends};
}

FeeMempoolInfo Mempool::snapshot() const {
  return FeeMempoolInfo{mempool_info_, uint64(total_cost_), total_fees_, clock_->unix_now()};
}

std::vector<MempoolItem> Mempool::all_items() const {
  std::vector<MempoolItem> out;
  out.reserve(items_.size());
  for (const auto& [seq, e] : by_seq_) out.push_back(to_item(*e));
  return out;
}

std::vector<bytes32> Mempool::all_item_ids() const {
  std::vector<bytes32> out;
  out.reserve(items_.size());
  for (const auto& [seq, e] : by_seq_) out.push_back(e->name);
  return out;
}

std::vector<MempoolItem> Mempool::items_by_feerate() const {
  std::vector<MempoolItem> out;
  out.reserve(items_.size());
  for (const Entry* e : by_priority_) out.push_back(to_item(*e));
  return out;
}

std::vector<bytes32> Mempool::ids_by_feerate() const {
  std::vector<bytes32> out;
  out.reserve(items_.size());
  for (const Entry* e : by_priority_) out.push_back(e->name);
  return out;
}

std::optional<MempoolItem> Mempool::get_item_by_id(const bytes32& id) const {
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return to_item(it->second);
}

std::vector<MempoolItem> Mempool::get_items_by_coin_id(const bytes32& coin_id) const {
  return get_items_by_coin_ids(std::span<const bytes32>(&coin_id, 1));
}

// The set merges items reached through several coins: one that spends both A and B comes back once
// when both are asked for.
std::vector<MempoolItem> Mempool::get_items_by_coin_ids(std::span<const bytes32> coin_ids) const {
  std::set<const Entry*, ByPriority> found;
  for (const bytes32& coin_id : coin_ids) {
    auto it = by_coin_.find(coin_id);
    if (it != by_coin_.end()) found.insert(it->second.begin(), it->second.end());
  }
  std::vector<MempoolItem> out;
  out.reserve(found.size());
  for (const Entry* e : found) out.push_back(to_item(*e));
  return out;
}

// An exact fill still fits: with a maximum of 100 and 90 in use, cost 10 gives false and cost 11
// true. The 128-bit sum cannot wrap round on a huge cost.
bool Mempool::at_full_capacity(std::uint64_t cost) const {
  return static_cast<unsigned __int128>(total_cost_) + cost > mempool_info_.max_size_in_cost.value();
}

// With a maximum of 100, 95 in use and a newcomer of 20, removing the last item (cost 10, rate 1)
// leaves 85, still too much; removing the next (cost 20, rate 2) leaves 65, so the answer is 2.
// `add_to_pool` evicts by the same walk, so the two must stay in step.
double Mempool::get_min_fee_rate(std::uint64_t cost) const {
  if (!at_full_capacity(cost)) return 0;
  const std::uint64_t max_size = mempool_info_.max_size_in_cost.value();
  unsigned __int128 current = total_cost_;
  for (auto it = by_priority_.rbegin(); it != by_priority_.rend(); ++it) {
    current -= (*it)->cost;
    if (current + cost <= max_size) return (*it)->fee_per_cost;
  }
  throw ValueError(fmt::format("Transaction with cost {} does not fit in mempool of max cost {}", cost, max_size));
}

// An inclusive bound takes in locks equal to it, an exclusive one stops just before. The set lists
// an item once even when its height and time locks both match.
void Mempool::collect_expiring(std::uint32_t height_bound, std::uint64_t seconds_bound, bool inclusive,
                               std::set<Entry*, ByPriority>& out) const {
  const auto height_end =
      inclusive ? by_before_height_.upper_bound(height_bound) : by_before_height_.lower_bound(height_bound);
  for (auto it = by_before_height_.begin(); it != height_end; ++it) out.insert(it->second);
  const auto seconds_end =
      inclusive ? by_before_seconds_.upper_bound(seconds_bound) : by_before_seconds_.lower_bound(seconds_bound);
  for (auto it = by_before_seconds_.begin(); it != seconds_end; ++it) out.insert(it->second);
}

// An item locked to before height 100 stays at 99 and goes at 100, hence the inclusive bound.
// Names are copied out first because removal destroys the entries that `expired` points to.
void Mempool::new_tx_block(uint32 height, uint64 timestamp) {
  std::set<Entry*, ByPriority> expired;
  collect_expiring(height.value(), timestamp.value(), true, expired);
  std::vector<bytes32> ids;
  for (const Entry* e : expired) ids.push_back(e->name);
  remove_from_pool(ids, MempoolRemoveReason::EXPIRED);
  height_ = height.value();
  timestamp_ = timestamp.value();
}

// `id` must be in the pool; `remove_from_pool` tests that. The indexes are unlinked before
// `items_.erase` because the priority set compares entries through their pointers.
MempoolItemInfo Mempool::erase(const bytes32& id) {
  auto it = items_.find(id);
  Entry& e = it->second;
  const MempoolItemInfo info{e.cost, e.fee, e.body.height_added_to_mempool};
  by_priority_.erase(&e);
  by_seq_.erase(e.seq);
  for (const bytes32& coin : e.spent_coins) {
    auto c = by_coin_.find(coin);
    std::erase(c->second, &e);
    if (c->second.empty()) by_coin_.erase(c);
  }
  // Several items can share a lock value. Erasing by key instead of by the stored iterator would
  // unlink the others too.
  if (e.assert_before_height) by_before_height_.erase(e.before_height_at);
  if (e.assert_before_seconds) by_before_seconds_.erase(e.before_seconds_at);
  total_cost_ -= e.cost;
  total_fees_ -= e.fee;
  items_.erase(it);
  return info;
}

// An id listed twice is skipped the second time. The snapshot is taken after the last erasure, so
// the reports share the final totals.
void Mempool::remove_from_pool(std::span<const bytes32> ids, MempoolRemoveReason reason) {
  std::vector<MempoolItemInfo> removed;
  for (const bytes32& id : ids) {
    if (!items_.contains(id)) continue;
    removed.push_back(erase(id));
  }
  if (reason == MempoolRemoveReason::BLOCK_INCLUSION || removed.empty()) return;
  const FeeMempoolInfo info = snapshot();
  for (const MempoolItemInfo& item : removed) fee_estimator_->remove_mempool_item(info, item);
}

std::optional<Err> Mempool::add_to_pool(const MempoolItem& item) {
  const std::uint64_t cost = item.cost().value();
  const std::uint64_t fee = item.fee.value();
  // Failing these is a caller's error, so it throws instead of answering an `Err`. Cost 0 is
  // refused because the rate below divides by it.
  if (fee >= MEMPOOL_ITEM_FEE_LIMIT || !item.npc_result.conds ||
      cost > mempool_info_.max_block_zobu_cost.value() || cost == 0 || items_.contains(item.name())) {
    throw std::invalid_argument("add_to_pool: the item did not pass admission");
  }
  // The signature was verified in pre-validation; keeping it decoded spares
  // block creation from decoding every item's point.
  SpendBundle bundle = item.spend_bundle;
  bundle.aggregated_signature = bls::G2Element::from_bytes(bundle.aggregated_signature.to_bytes());
  const double fee_per_cost = static_cast<double>(fee) / static_cast<double>(cost);

  // Items that must be mined soon compete for one block's worth of cost: a
  // newcomer that expires soon may push out lower-rate ones, never a
  // higher-rate one.
  const std::uint64_t block_cutoff = static_cast<std::uint64_t>(height_) + kExpiryBlockWindow;
  const std::uint64_t time_cutoff = timestamp_ + kExpirySecondsWindow;
  // With the horizon at height 1000 the cutoff is 1048: a lock at 1047 competes, one at 1048 does
  // not.
  if ((item.assert_before_height && item.assert_before_height->value() < block_cutoff) ||
      (item.assert_before_seconds && item.assert_before_seconds->value() < time_cutoff)) {
    std::set<Entry*, ByPriority> soon;
    // A cutoff past the 32-bit range is clamped to its top value, and the bound turns inclusive so
    // that a lock at that value still counts.
    collect_expiring(static_cast<std::uint32_t>(std::min<std::uint64_t>(block_cutoff, UINT32_MAX)), time_cutoff,
                     block_cutoff > UINT32_MAX, soon);
    const std::vector<Entry*> ordered(soon.begin(), soon.end());
    std::vector<std::uint64_t> running(ordered.size());
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < ordered.size(); ++i) running[i] = sum += ordered[i]->cost;
    std::vector<bytes32> marked;
    // `running[i]` is the cost of the items up to i. With a block limit of 100, costs 40, 30, 20
    // at rates 5, 3, 1 and a newcomer of cost 30 at rate 4, 90 + 30 is over, so the last is
    // marked; 70 + 30 fits and the walk ends. An equal rate does not protect an item.
    for (std::size_t i = ordered.size(); i-- > 0;) {
      if (running[i] + cost <= mempool_info_.max_block_zobu_cost.value()) break;
      if (ordered[i]->fee_per_cost > fee_per_cost) return Err::INVALID_FEE_LOW_FEE;
      marked.push_back(ordered[i]->name);
    }
    // Removal waits for the walk to succeed, so a refused newcomer pushes nothing out here.
    remove_from_pool(marked, MempoolRemoveReason::EXPIRED);
  }

  // Capacity: keep the longest prefix of the priority order that leaves
  // room for the newcomer.
  if (at_full_capacity(cost)) {
    // Removals made for expiry are already off `total_cost_`, so this evicts just what is still in
    // the way.
    const std::uint64_t keep = mempool_info_.max_size_in_cost.value() - cost;
    std::uint64_t remaining = total_cost_;
    std::vector<bytes32> evicted;
    for (auto it = by_priority_.rbegin(); it != by_priority_.rend() && remaining > keep; ++it) {
      remaining -= (*it)->cost;
      evicted.push_back((*it)->name);
    }
    remove_from_pool(evicted, MempoolRemoveReason::POOL_FULL);
  }

  // An unordered_map keeps its elements' addresses when it rehashes, so the indexes can hold `&e`
  // until the entry is erased.
  auto [it, added] = items_.try_emplace(item.name());
  Entry& e = it->second;
  e.body = InternalMempoolItem{std::move(bundle), item.npc_result, item.height_added_to_mempool,
                               item.bundle_coin_spends};
  e.name = item.name();
  e.cost = cost;
  e.fee = fee;
  e.assert_height = item.assert_height;
  e.assert_before_height = item.assert_before_height;
  e.assert_before_seconds = item.assert_before_seconds;
  e.fee_per_cost = fee_per_cost;
  e.seq = ++last_seq_;
  for (const Spend& spend : item.npc_result.conds->spends) e.spent_coins.push_back(spend.coin_id);
  // Repeats are dropped so that `erase` unlinks a coin once; a second pass would find its list
  // gone.
  std::sort(e.spent_coins.begin(), e.spent_coins.end());
  e.spent_coins.erase(std::unique(e.spent_coins.begin(), e.spent_coins.end()), e.spent_coins.end());
  by_priority_.insert(&e);
  by_seq_.emplace(e.seq, &e);
  for (const bytes32& coin : e.spent_coins) by_coin_[coin].push_back(&e);
  if (e.assert_before_height) e.before_height_at = by_before_height_.emplace(e.assert_before_height->value(), &e);
  if (e.assert_before_seconds) {
    e.before_seconds_at = by_before_seconds_.emplace(e.assert_before_seconds->value(), &e);
  }
  total_cost_ += cost;
  total_fees_ += fee;

  fee_estimator_->add_mempool_item(snapshot(), MempoolItemInfo{cost, fee, item.height_added_to_mempool});
  return std::nullopt;
}

// Takes items greedily, counting shared spends once. With a limit of 100, an item of cost 60 and
// one of cost 50 that repeats a spend costing 15 both fit, since the second counts as 35.
std::optional<std::pair<SpendBundle, std::vector<Coin>>> Mempool::create_bundle_from_mempool_items(
    const std::function<bool(const bytes32&)>& item_inclusion_filter) {
  const std::uint64_t max_block_cost = mempool_info_.max_block_zobu_cost.value();
  mempool_log().info("Starting to make block, max cost: {}", max_block_cost);
  std::uint64_t cost_sum = 0;
  std::uint64_t fee_sum = 0;
  std::vector<CoinSpend> coin_spends;
  std::vector<Coin> additions;
  std::vector<bls::G2Element> signatures;
  EligibleCoinSpends dedup;
  bool taken = false;
  for (Entry* e : by_priority_) {
    if (item_inclusion_filter && !item_inclusion_filter(e->name)) continue;
    EligibleCoinSpends::DedupInfo info;
    try {
      info = dedup.get_deduplication_info(e->body.spend_bundle, e->body.bundle_coin_spends, e->cost);
    } catch (const std::exception& ex) {
      mempool_log().debug("Exception while checking a mempool item for deduplication: {}", ex.what());
      continue;
    }
    const std::uint64_t item_cost = e->cost - std::min(info.cost_saving, e->cost);
    mempool_log().debug("Cumulative cost: {}, fee per cost: {:.4f}", cost_sum,
                        static_cast<double>(e->fee) / static_cast<double>(item_cost));
    if (static_cast<unsigned __int128>(item_cost) + cost_sum > max_block_cost ||
        static_cast<unsigned __int128>(e->fee) + fee_sum > max_coin_amount_) {
      // `dedup` has already recorded this item's spends. Going on to later items could leave out a
      // spend as a duplicate that the block does not contain.
      break;
    }
    coin_spends.insert(coin_spends.end(), info.unique_coin_spends.begin(), info.unique_coin_spends.end());
    additions.insert(additions.end(), info.unique_additions.begin(), info.unique_additions.end());
    // The whole signature goes in even when duplicates were left out: those spends sign nothing,
    // so the aggregate still matches.
    signatures.push_back(e->body.spend_bundle.aggregated_signature);
    cost_sum += item_cost;
    fee_sum += e->fee;
    taken = true;
  }
  if (!taken) return std::nullopt;
  mempool_log().info("Cumulative cost of block (real cost should be less) {}. Proportion full: {}", cost_sum,
                     static_cast<double>(cost_sum) / static_cast<double>(max_block_cost));
  SpendBundle bundle{std::move(coin_spends), bls::AugSchemeMPL::aggregate(signatures)};
  return std::make_pair(std::move(bundle), std::move(additions));
}

}  // namespace morv
