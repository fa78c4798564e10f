/*
 * Decides which spend bundles enter the mempool and keeps the pool in step with the chain. A
 * bundle goes through `pre_validate_spendbundle`, which runs its puzzles and checks its signature,
 * and then through `add_spend_bundle`, which checks it against coin records, fees, time locks and
 * conflicts before storing, parking or refusing it. Both need a peak, so `new_peak` must have
 * accepted a transaction block first. `new_peak` prunes or rebuilds the pool, then sends the
 * parked bundles through the same admission path. The methods share `peak_`, the pool, two waiting
 * caches and the fee estimator.
 */
#include "morv/full_node/mempool_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "morv/async/run_blocking.hpp"
#include "morv/chain/pairing_cache.hpp"
#include "morv/chain/pkm_pairs.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/diagnostics/task_timing.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/full_node/exact_rate.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& manager_log() {
  static const Logger log("morv.full_node.mempool_manager");
  return log;
}

using u128 = unsigned __int128;

// Both clamps saturate instead of wrapping, so a lock beyond the range becomes the largest value
// and not a small one with another meaning.
std::uint32_t clamp32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }
std::uint64_t clamp64(u128 v) { return static_cast<std::uint64_t>(std::min<u128>(v, UINT64_MAX)); }

// A failure without a code, or with a number that `Err` does not know, still comes out as an
// error.
Err err_of(const std::optional<uint16>& code) {
  return code ? err_from_value(code->value()).value_or(Err::UNKNOWN) : Err::UNKNOWN;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("None");
}

// Used when the constructor gets no lookup: a coin is then known only if the bundle itself creates
// it.
async::Task<std::optional<CoinRecord>> no_coin_records(bytes32) { co_return std::nullopt; }

}  // namespace

// Folds the locks into one window: the latest "not before" height and the earliest "before"
// bounds. Relative locks count from the coin's confirmation. With absolute height 100 and a coin
// confirmed at 90 with relative height 20, the result is 110; a before-height of 200 absolute and
// 50 relative to that coin gives 140. `removal_coin_records` must hold a record for each spent
// coin, or `at` throws.
TimelockConditions compute_assert_height(const std::map<bytes32, CoinRecord>& removal_coin_records,
                                         const SpendBundleConditions& conds) {
  std::uint64_t height = conds.height_absolute.value();
  std::optional<std::uint64_t> before_height;
  std::optional<u128> before_seconds;
  if (conds.before_height_absolute) before_height = conds.before_height_absolute->value();
  if (conds.before_seconds_absolute) before_seconds = conds.before_seconds_absolute->value();
  for (const Spend& spend : conds.spends) {
    const CoinRecord& rec = removal_coin_records.at(spend.coin_id);
    const std::uint64_t c = rec.confirmed_block_index.value();
    if (spend.height_relative) height = std::max<std::uint64_t>(height, c + spend.height_relative->value());
    if (spend.before_height_relative) {
      const std::uint64_t bound = c + spend.before_height_relative->value();
      before_height = before_height ? std::min(*before_height, bound) : bound;
    }
    if (spend.before_seconds_relative) {
      // Added in 128 bits because a 64-bit timestamp plus a large offset could wrap into a bound
      // that has already passed.
      const u128 bound = static_cast<u128>(rec.timestamp.value()) + spend.before_seconds_relative->value();
      before_seconds = before_seconds ? std::min(*before_seconds, bound) : bound;
    }
  }
  TimelockConditions out{uint32(clamp32(height)), std::nullopt, std::nullopt};
  if (before_height) out.assert_before_height = uint32(clamp32(*before_height));
  if (before_seconds) out.assert_before_seconds = uint64(clamp64(*before_seconds));
  return out;
}

// The newcomer must spend the coins of the items it replaces, pay a higher rate and a sufficiently
// higher fee, and keep their merged time locks. With no conflicting items both products below are
// 0 and the answer is false, so the caller asks only when there are some.
bool can_replace(std::span<const MempoolItem> conflicting_items, const std::set<bytes32>& removal_names,
                 const MempoolItem& new_item) {
  const Logger& log = manager_log();
  u128 conflicting_fees = 0;
  u128 conflicting_cost = 0;
  std::optional<std::uint32_t> assert_height;
  std::optional<std::uint32_t> assert_before_height;
  std::optional<std::uint64_t> assert_before_seconds;
  auto keep_max = [](auto& acc, const auto& v) {
    if (v) acc = acc ? std::max(*acc, v->value()) : v->value();
  };
  auto keep_min = [](auto& acc, const auto& v) {
    if (v) acc = acc ? std::min(*acc, v->value()) : v->value();
  };
  for (const MempoolItem& item : conflicting_items) {
    if (item.npc_result.conds) {
      for (const Spend& spend : item.npc_result.conds->spends) {
        // A newcomer that spent just part of an older item's coins would push that item's other
        // spends out of the pool without taking their place.
        if (!removal_names.contains(spend.coin_id)) {
          log.debug("Rejecting conflicting tx as it does not spend conflicting coin {}", spend.coin_id.to_string());
          return false;
        }
      }
    }
    conflicting_fees += item.fee.value();
    conflicting_cost += item.cost().value();
    keep_max(assert_height, item.assert_height);
    keep_min(assert_before_height, item.assert_before_height);
    keep_min(assert_before_seconds, item.assert_before_seconds);
  }

  // new fee / new cost > conflicting fees / conflicting cost, exactly.
  const u128 new_fee = new_item.fee.value();
  const u128 new_cost = new_item.cost().value();
  // Cross-multiplying avoids rounding. Conflicts of fee 10, cost 5 and fee 20, cost 15 sum to 30
  // over 20. A newcomer with fee 40 and cost 30 gives 800 against 900 and is refused; with fee 50
  // it gives 1000 and passes.
  if (new_fee * conflicting_cost <= conflicting_fees * new_cost) {
    log.debug("Rejecting conflicting tx due to not increasing fees per cost ({} <= {})", new_item.fee_per_cost(),
              static_cast<double>(conflicting_fees) / static_cast<double>(conflicting_cost));
    return false;
  }
  // A small bundle can have a better rate and still pay less in total, so the absolute fee is
  // tested too. An increase of exactly the minimum is enough.
  if (new_fee < conflicting_fees + MEMPOOL_MIN_FEE_INCREASE) {
    log.debug("Rejecting conflicting tx due to low fee increase ({})",
              static_cast<__int128>(new_fee) - static_cast<__int128>(conflicting_fees));
    return false;
  }

  auto value = [](const auto& v) {
    return v ? std::optional<std::uint64_t>(v->value()) : std::optional<std::uint64_t>();
  };
  auto widen = [](const auto& v) {
    return v ? std::optional<std::uint64_t>(*v) : std::optional<std::uint64_t>();
  };
  // The locks must match exactly, not just be compatible: conflicts with heights 100 and 120 merge
  // to 120, and a newcomer with 110, or with no lock, is refused. For the two "before" bounds
  // below, the merged value is the smallest.
  if (value(new_item.assert_height) != widen(assert_height)) {
    log.debug("Rejecting conflicting tx due to changing ASSERT_HEIGHT constraints {} -> {}",
              optional_text(assert_height), optional_text(value(new_item.assert_height)));
    return false;
  }
  if (value(new_item.assert_before_height) != widen(assert_before_height)) {
    log.debug("Rejecting conflicting tx due to changing ASSERT_BEFORE_HEIGHT constraints {} -> {}",
              optional_text(assert_before_height), optional_text(value(new_item.assert_before_height)));
    return false;
  }
  if (value(new_item.assert_before_seconds) != widen(assert_before_seconds)) {
    log.debug("Rejecting conflicting tx due to changing ASSERT_BEFORE_SECONDS constraints {} -> {}",
              optional_text(assert_before_seconds), optional_text(value(new_item.assert_before_seconds)));
    return false;
  }
  log.info("Replacing conflicting tx in mempool. New tx fee: {}, old tx fees: {}", new_item.fee.value(),
           static_cast<std::uint64_t>(conflicting_fees));
  return true;
}

// Works from its arguments alone, so it can run on a worker thread without touching the manager.
// Failures, exceptions included, come back as a code with the other fields empty, so the caller
// must look at `error` first.
PreValidationOutcome validate_zobu_and_signature(ByteSpan spend_bundle_bytes, std::uint64_t max_cost,
                                                 const ConsensusConstants& constants, uint32 height) {
  try {
    const SpendBundle bundle = SpendBundle::from_bytes(spend_bundle_bytes);
    const BlockGenerator program = simple_solution_generator(bundle.coin_spends);
    const NPCResult result = get_name_puzzle_conditions(program, max_cost, true, height, constants);
    if (result.error) return {err_of(result.error), {}, {}};
    const auto [pks, msgs] = pkm_pairs(*result.conds, constants.AGG_SIG_ME_ADDITIONAL_DATA);
    // A cache local to this call collects the pairings; they travel back as bytes, and the caller
    // puts them into the shared cache.
    PairingCache cache(kWorkerPairingCacheSize);
    if (!aggregate_verify(pks, msgs, bundle.aggregated_signature, true, cache)) {
      return {Err::BAD_AGGREGATE_SIGNATURE, {}, {}};
    }
    PreValidationOutcome out{std::nullopt, result.to_bytes(), {}};
    for (const auto& [key, pairing] : cache.items()) {
      const auto bytes = pairing.to_bytes();
      out.new_pairings.emplace_back(key, Bytes(bytes.begin(), bytes.end()));
    }
    return out;
  } catch (const ValidationError& e) {
    return {e.code(), {}, {}};
  } catch (const std::exception&) {
    return {Err::UNKNOWN, {}, {}};
  }
}

// Members are initialised in declaration order, and `make_pool` reads the constants, the clock,
// the estimator and `mempool_info_`, so those must be declared before `mempool_`. With a block
// cost of 1000 and a buffer of 10, one bundle, or the bundle built for a block, may cost 500, the
// pool holds 10000 and the two waiting caches are given 1000.
MempoolManager::MempoolManager(CoinRecordLookup get_coin_record, const ConsensusConstants& consensus_constants,
                               bool single_threaded, const async::Clock& clock)
    : get_coin_record_(get_coin_record ? std::move(get_coin_record) : CoinRecordLookup(no_coin_records)),
      constants_(std::make_shared<const ConsensusConstants>(consensus_constants)),
      clock_(&clock),
      max_block_zobu_cost_(static_cast<std::uint64_t>(consensus_constants.MAX_BLOCK_COST_ZOBU.value()) / 2),
      mempool_max_total_cost_(static_cast<std::uint64_t>(consensus_constants.MAX_BLOCK_COST_ZOBU.value()) *
                              static_cast<std::uint64_t>(consensus_constants.MEMPOOL_BLOCK_BUFFER.value())),
      fee_estimator_(create_bitcoin_fee_estimator(max_block_zobu_cost_)),
      mempool_info_{uint64(mempool_max_total_cost_), FeeRate{uint64(kNonzeroFeeMinimumFpc)},
                    uint64(max_block_zobu_cost_)},
      mempool_(make_pool()),
      conflict_cache_(static_cast<std::uint64_t>(consensus_constants.MAX_BLOCK_COST_ZOBU.value())),
      pending_cache_(static_cast<std::uint64_t>(consensus_constants.MAX_BLOCK_COST_ZOBU.value()),
                     kPendingCacheSize) {
  // Without the pool, pre-validation runs inline and holds up the loop until it is done.
  if (!single_threaded) pool_ = std::make_unique<boost::asio::thread_pool>(kPreValidationWorkers);
}

MempoolManager::~MempoolManager() { shut_down(); }

void MempoolManager::shut_down() {
  // Blocks the calling thread until the validations already handed to the workers have finished.
  if (pool_) pool_->join();
}

// A new pool starts empty with its horizon at 0, so a replacement needs `new_tx_block` before
// items go in. Successive pools report to the same estimator.
std::unique_ptr<Mempool> MempoolManager::make_pool() const {
  return std::make_unique<Mempool>(mempool_info_, *fee_estimator_, *clock_, constants_->MAX_COIN_AMOUNT.value());
}

// Throws ValidationError on failure. When `spend_bundle_bytes` is given, those bytes are what gets
// validated, so they must be the serialised form of `new_spend`.
async::Task<NPCResult> MempoolManager::pre_validate_spendbundle(SpendBundle new_spend,
                                                                std::optional<Bytes> spend_bundle_bytes,
                                                                bytes32 spend_name) {
  if (new_spend.coin_spends.empty()) throw ValidationError(Err::INVALID_SPEND_BUNDLE, "Empty SpendBundle");
  if (!peak_) throw ValidationError(Err::MEMPOOL_NOT_INITIALIZED);
  const auto start = std::chrono::steady_clock::now();
  // The job owns its bytes and shares ownership of the constants, and the height is copied, so
  // nothing it reads depends on this coroutine or on a peak that moves while it runs. Time locks
  // are checked again at admission, against the peak of that moment.
  auto job = [bytes = spend_bundle_bytes ? std::move(*spend_bundle_bytes) : new_spend.to_bytes(),
              max_cost = max_block_zobu_cost_, constants = constants_, height = peak_->height] {
    return validate_zobu_and_signature(bytes, max_cost, *constants, height);
  };
  PreValidationOutcome outcome;
  if (pool_) {
    outcome = co_await async::run_blocking(*pool_, std::move(job));
  } else {
    outcome = job();
  }
  if (outcome.error) throw ValidationError(*outcome.error);
  PairingCache& cache = local_pairing_cache();
  // Done after the wait and not in the job, so the workers do not write to this cache. The bytes
  // were written from pairings the job had just computed.
  for (const auto& [key, pairing] : outcome.new_pairings) {
    cache.put(key, bls::GTElement::from_bytes_unchecked(pairing));
  }
  NPCResult result = NPCResult::from_bytes(outcome.npc_result);
  const double took = seconds_since(start);
  const LogLevel level = took >= 2 ? LogLevel::WARNING : LogLevel::DEBUG;
  if (manager_log().is_enabled_for(level)) {
    manager_log().log(level, fmt::format("pre_validate_spendbundle took {:0.4f} seconds for {}", took,
                                         spend_name.to_string()));
  }
  co_return result;
}

// Expects the result of `pre_validate_spendbundle` for the same bundle. A bundle already in the
// pool counts as a success without being checked again.
async::Task<MempoolManager::AddResult> MempoolManager::add_spend_bundle(SpendBundle new_spend, NPCResult npc_result,
                                                                        bytes32 spend_name,
                                                                        uint32 first_added_height) {
  MORV_TIMED_SCOPE();
  if (std::optional<MempoolItem> existing = mempool_->get_item_by_id(spend_name)) {
    co_return AddResult{existing->cost().value(), MempoolInclusionStatus::SUCCESS, std::nullopt};
  }
  Validation v = co_await validate_spend_bundle(std::move(new_spend), std::move(npc_result), spend_name,
                                                first_added_height);
  if (!v.error) {
    // The replaced items go first, so that `add_to_pool` measures capacity and expiry cost without
    // them and does not evict others to make up for room they still hold.
    mempool_->remove_from_pool(v.remove_names, MempoolRemoveReason::CONFLICT);
    const std::uint64_t cost = v.item->cost().value();
    if (std::optional<Err> e = mempool_->add_to_pool(*v.item)) {
      co_return AddResult{cost, MempoolInclusionStatus::FAILED, e};
    }
    co_return AddResult{cost, MempoolInclusionStatus::SUCCESS, std::nullopt};
  }
  // An error that comes with an item means the bundle may succeed later. A lost conflict waits for
  // the next accepted peak; the others are height locks and wait for their height.
  if (v.item) {
    const std::uint64_t cost = v.item->cost().value();
    if (*v.error == Err::MEMPOOL_CONFLICT) {
      conflict_cache_.add(*v.item);
    } else {
      pending_cache_.add(*v.item);
    }
    co_return AddResult{cost, MempoolInclusionStatus::PENDING, v.error};
  }
  co_return AddResult{std::nullopt, MempoolInclusionStatus::FAILED, v.error};
}

// Changes neither the pool nor the caches: the answer tells `add_spend_bundle` what to do. No
// error means store the item and drop `remove_names`, an error with an item means park it, and an
// error alone means refuse it.
async::Task<MempoolManager::Validation> MempoolManager::validate_spend_bundle(SpendBundle new_spend,
                                                                             NPCResult npc_result,
                                                                             bytes32 spend_name,
                                                                             uint32 first_added_height) {
  const auto start = std::chrono::steady_clock::now();
  if (!peak_) co_return Validation{Err::MEMPOOL_NOT_INITIALIZED, std::nullopt, {}};
  if (npc_result.error || !npc_result.conds) co_return Validation{err_of(npc_result.error), std::nullopt, {}};
  const SpendBundleConditions& conds = *npc_result.conds;
  const std::uint64_t cost = npc_result.cost.value();

  // What the spends remove and create, by the conditions.
  std::vector<bytes32> removal_names;
  std::set<bytes32> removal_set;
  std::map<bytes32, Coin> additions;
  u128 addition_amount = 0;
  std::map<bytes32, std::pair<bool, std::vector<Coin>>> eligibility_and_additions;
  std::vector<bytes32> non_eligible_coin_ids;
  for (const Spend& spend : conds.spends) {
    removal_names.push_back(spend.coin_id);
    removal_set.insert(spend.coin_id);
    std::vector<Coin> created;
    for (const auto& [puzzle_hash, amount, hint] : spend.create_coin) {
      Coin child{spend.coin_id, puzzle_hash, amount};
      additions.emplace(child.name(), child);
      addition_amount += amount.value();
      created.push_back(std::move(child));
    }
    // Eligible coins may be spent by several pool items at once, since block creation includes
    // such a spend once. The others are collected for the conflict check.
    const bool eligible = (spend.flags.value() & ELIGIBLE_FOR_DEDUP) != 0;
    if (!eligible) non_eligible_coin_ids.push_back(spend.coin_id);
    eligibility_and_additions[spend.coin_id] = {eligible, std::move(created)};
  }

  // The bundle's own spends must be exactly the coins the conditions spend.
  std::map<bytes32, BundleCoinSpend> bundle_coin_spends;
  for (const CoinSpend& cs : new_spend.coin_spends) {
    const bytes32 coin_id = cs.coin.name();
    auto it = eligibility_and_additions.find(coin_id);
    if (it == eligibility_and_additions.end()) {
      // A spend that the conditions do not mention still gets an entry, so that the comparison
      // below sees the extra coin.
      bundle_coin_spends[coin_id] = BundleCoinSpend{cs, false, {}, std::nullopt};
    } else {
      bundle_coin_spends[coin_id] = BundleCoinSpend{cs, it->second.first, it->second.second, std::nullopt};
    }
  }
  // Both containers are sorted by coin id, so equal sets match position by position. The size test
  // comes first because `std::equal` would otherwise read past the end of the shorter map.
  if (bundle_coin_spends.size() != removal_set.size() ||
      !std::equal(removal_set.begin(), removal_set.end(), bundle_coin_spends.begin(),
                  [](const bytes32& id, const auto& entry) { return id == entry.first; })) {
    co_return Validation{Err::INVALID_SPEND_BUNDLE, std::nullopt, {}};
  }

  // The spent coins' records; a coin created by this bundle is confirmed at
  // the next height.
  std::map<bytes32, CoinRecord> removal_record_dict;
  u128 removal_amount = 0;
  for (const bytes32& name : removal_names) {
    // The lookup goes before the bundle's own additions. With the peak at 500, a coin created and
    // spent within the bundle gets a record confirmed at 501 with the peak's timestamp, so its
    // relative locks count from there. A coin found in neither place is unknown.
    std::optional<CoinRecord> record = co_await get_coin_record_(name);
    if (!record) {
      auto created = additions.find(name);
      if (created == additions.end()) co_return Validation{Err::UNKNOWN_UNSPENT, std::nullopt, {}};
      record = CoinRecord{created->second, uint32(peak_->height.value() + 1), uint32(0), false, *peak_->timestamp};
    }
    removal_amount += record->coin.amount.value();
    removal_record_dict.emplace(name, std::move(*record));
  }

  // Sums are exact: a bundle that creates more than it spends is refused,
  // never let through by a wrap-around.
  if (addition_amount > removal_amount) co_return Validation{Err::MINTING_COIN, std::nullopt, {}};
  // Cannot go below zero after the test above: spending 100 and creating 90 leaves a fee of 10.
  // From here to the end nothing is awaited, so the pool and the peak cannot change between the
  // remaining checks.
  const u128 fees = removal_amount - addition_amount;

  if (cost == 0) co_return Validation{Err::UNKNOWN, std::nullopt, {}};
  if (cost > max_block_zobu_cost_) co_return Validation{Err::BLOCK_COST_EXCEEDS_MAX, std::nullopt, {}};
  // Enforces the fee limit that `add_to_pool` insists on, and keeps the pool's fee sum below
  // SQLITE_INT_MAX once this fee is added. It also makes the narrowing to 64 bits below exact.
  if (fees >= MEMPOOL_ITEM_FEE_LIMIT || static_cast<u128>(SQLITE_INT_MAX) - mempool_->total_mempool_fees() <= fees) {
    co_return Validation{Err::INVALID_BLOCK_FEE_AMOUNT, std::nullopt, {}};
  }
  // A block holding the bundle must pay the fee it reserves.
  if (fees < conds.reserve_fee.value()) co_return Validation{Err::RESERVE_FEE_CONDITION_FAILED, std::nullopt, {}};
  const std::uint64_t fee = static_cast<std::uint64_t>(fees);

  // While there is room a bundle may pay nothing. Once full, it must reach the minimum fee per
  // cost and also beat the rate of the last item that would have to leave; a tie with that rate is
  // refused.
  if (mempool_->at_full_capacity(cost)) {
    if (fees < static_cast<u128>(kNonzeroFeeMinimumFpc) * cost) {
      co_return Validation{Err::INVALID_FEE_TOO_CLOSE_TO_ZERO, std::nullopt, {}};
    }
    if (compare_rate(fees, cost, mempool_->get_min_fee_rate(cost)) <= 0) {
      co_return Validation{Err::INVALID_FEE_LOW_FEE, std::nullopt, {}};
    }
  }

  auto [removal_error, conflicts] = check_removals(non_eligible_coin_ids, removal_record_dict);
  // A conflict is not final yet: whether the newcomer may replace the others is decided once its
  // time locks are known. A spent coin ends it here.
  if (removal_error && *removal_error != Err::MEMPOOL_CONFLICT) {
    co_return Validation{removal_error, std::nullopt, {}};
  }

  for (const Spend& spend : conds.spends) {
    const CoinRecord& record = removal_record_dict.at(spend.coin_id);
    if (spend.puzzle_hash != record.coin.puzzle_hash) {
      manager_log().warning("Mempool rejecting transaction because of wrong puzzle_hash");
      manager_log().warning("{} != {}", spend.puzzle_hash.to_string(), record.coin.puzzle_hash.to_string());
      co_return Validation{Err::WRONG_PUZZLE_HASH, std::nullopt, {}};
    }
  }

  // Both calls must come before the item is built, because `conds` refers into `npc_result`, which
  // is moved into the item. A later use of `conds` would read a moved-from object.
  const std::optional<Err> timelock_error =
      mempool_check_time_locks(removal_record_dict, conds, peak_->height, *peak_->timestamp);
  const TimelockConditions timelocks = compute_assert_height(removal_record_dict, conds);
  MempoolItem item{std::move(new_spend),
                   uint64(fee),
                   std::move(npc_result),
                   spend_name,
                   first_added_height,
                   timelocks.assert_height,
                   timelocks.assert_before_height,
                   timelocks.assert_before_seconds,
                   std::move(bundle_coin_spends)};
  if (timelock_error) {
    // A height lock that a later peak satisfies parks the bundle.
    if (*timelock_error == Err::ASSERT_HEIGHT_ABSOLUTE_FAILED ||
        *timelock_error == Err::ASSERT_HEIGHT_RELATIVE_FAILED) {
      co_return Validation{timelock_error, std::move(item), {}};
    }
    // The other time-lock failures return no item, so the bundle is refused and not parked.
    co_return Validation{timelock_error, std::nullopt, {}};
  }

  if (!conflicts.empty()) {
    manager_log().debug("Replace attempted. number of MempoolItems: {}", conflicts.size());
    // This follows the time-lock test, so a bundle that is both too early and in conflict is
    // parked for its height and meets the conflict when it is retried.
    if (!can_replace(conflicts, removal_set, item)) co_return Validation{Err::MEMPOOL_CONFLICT, std::move(item), {}};
  }

  const double took = seconds_since(start);
  const LogLevel level = took >= 2 ? LogLevel::WARNING : LogLevel::DEBUG;
  if (manager_log().is_enabled_for(level)) {
    // Rounds to three decimals: cost 123456 of 1000000 gives 12345.6, rounded to 12346, shown as
    // 12.346.
    const double percent = std::round(static_cast<double>(cost) * 100000.0 /
                                      static_cast<double>(constants_->MAX_BLOCK_COST_ZOBU.value())) /
                           1000.0;
    manager_log().log(level, fmt::format("add_spendbundle {} took {:0.2f} seconds. Cost: {} ({}% of max block cost)",
                                         spend_name.to_string(), took, cost, percent));
  }
  std::vector<bytes32> remove_names;
  for (const MempoolItem& conflict : conflicts) remove_names.push_back(conflict.name());
  co_return Validation{std::nullopt, std::move(item), std::move(remove_names)};
}

// The double-spend test covers the eligible coins too, since a coin spent on chain cannot be spent
// again even by an identical spend. Pool conflicts are looked up for the non-eligible coins alone.
std::pair<std::optional<Err>, std::vector<MempoolItem>> MempoolManager::check_removals(
    std::span<const bytes32> non_eligible_coin_ids, const std::map<bytes32, CoinRecord>& removals) const {
  for (const auto& [name, record] : removals) {
    if (record.spent()) return {Err::DOUBLE_SPEND, {}};
  }
  std::vector<MempoolItem> conflicts = mempool_->get_items_by_coin_ids(non_eligible_coin_ids);
  if (conflicts.empty()) return {std::nullopt, {}};
  return {Err::MEMPOOL_CONFLICT, std::move(conflicts)};
}

// Ignores a missing peak, a block without transactions and the peak already held, so `peak_` is
// the latest transaction block. Returns the parked bundles that got in this time; items that
// survive a rebuild are not among them.
async::Task<std::vector<MempoolManager::NewPeakItem>> MempoolManager::new_peak(
    std::optional<BlockRecord> peak, std::optional<NPCResult> last_npc_result) {
  MORV_TIMED_SCOPE();
  std::vector<NewPeakItem> admitted;
  if (!peak || !peak->is_transaction_block()) co_return admitted;
  if (peak_ && peak_->header_hash == peak->header_hash) co_return admitted;
  // Copied now because `peak` is moved from further down.
  const uint32 height = peak->height;
  const uint64 timestamp = *peak->timestamp;
  fee_estimator_->new_block_height(height);
  mempool_->new_tx_block(height, timestamp);

  std::vector<MempoolItemInfo> included_items;
  auto info_of = [](const MempoolItem& item) {
    return MempoolItemInfo{item.cost().value(), item.fee.value(), item.height_added_to_mempool};
  };
  // The cheap path applies when the new block builds directly on ours: admitted items stay valid
  // except those whose coins it spent. Without the block's conditions no item is removed here.
  if (peak_ && peak->prev_transaction_block_hash == peak_->header_hash) {
    // The block extends our peak: drop what it spent.
    peak_ = std::move(peak);
    if (last_npc_result && last_npc_result->conds) {
      std::vector<bytes32> spent;
      for (const Spend& spend : last_npc_result->conds->spends) spent.push_back(spend.coin_id);
      std::vector<bytes32> to_remove;
      // An item leaves, and counts as included, as soon as one of its coins was spent. The loop
      // works on copies, and the removal follows it.
      for (const MempoolItem& item : mempool_->get_items_by_coin_ids(spent)) {
        included_items.push_back(info_of(item));
        remove_seen(item.name());
        to_remove.push_back(item.name());
      }
      mempool_->remove_from_pool(to_remove, MempoolRemoveReason::BLOCK_INCLUSION);
    }
  } else {
    // First peak or a reorganisation: rebuild the pool from its old items.
    peak_ = std::move(peak);
    const std::vector<MempoolItem> old_items = mempool_->all_items();
    // The old items were copied out first, in arrival order, so re-adding them keeps older items
    // ahead at equal rates. They bring their earlier conditions along, so neither puzzles nor
    // signatures are checked again.
    mempool_ = make_pool();
    mempool_->new_tx_block(height, timestamp);
    seen_order_.clear();
    seen_index_.clear();
    for (const MempoolItem& item : old_items) {
      const AddResult r = co_await add_spend_bundle(item.spend_bundle, item.npc_result, item.name(),
                                                    item.height_added_to_mempool);
      // The seen list was cleared, so only bundles that the new chain still admits are marked
      // again. Those that were parked get another try below.
      if (r.status == MempoolInclusionStatus::SUCCESS) add_and_maybe_pop_seen(item.name());
      if (r.status == MempoolInclusionStatus::FAILED && r.error == Err::DOUBLE_SPEND) {
        included_items.push_back(info_of(item));  // the new chain spent its coins
      }
    }
  }

  // Retry what waited for this height, and what lost a conflict.
  std::vector<MempoolItem> retry = pending_cache_.drain(height.value());
  // A bundle found in both caches is tried once: the copy from the conflict cache takes the
  // other's place in the list.
  for (MempoolItem& item : conflict_cache_.drain()) {
    auto same = std::find_if(retry.begin(), retry.end(), [&](const MempoolItem& p) { return p.name() == item.name(); });
    if (same != retry.end()) {
      *same = std::move(item);
    } else {
      retry.push_back(std::move(item));
    }
  }
  // The caches were drained beforehand, so a bundle that fails again can be parked again without
  // being picked up twice in this round.
  for (const MempoolItem& item : retry) {
    const AddResult r =
        co_await add_spend_bundle(item.spend_bundle, item.npc_result, item.name(), item.height_added_to_mempool);
    if (r.status == MempoolInclusionStatus::SUCCESS) {
      admitted.push_back(NewPeakItem{item.spend_bundle, item.npc_result, item.name()});
    }
  }

  if (manager_log().is_enabled_for(LogLevel::INFO)) {
    // (A pool too small for such a transaction has no rate to name.)
    constexpr std::uint64_t kTypicalCost = 5000000;
    const double min_rate = kTypicalCost <= mempool_max_total_cost_ ? mempool_->get_min_fee_rate(kTypicalCost)
                                                                    : std::numeric_limits<double>::infinity();
    manager_log().info("Size of mempool: {} spends, cost: {} minimum fee rate (in FPC) to get in for 5M cost tx: {}",
                       mempool_->size(), mempool_->total_mempool_cost().value(), min_rate);
  }
  // Removals for block inclusion are not reported by the pool, so this is how the estimator learns
  // of them, after the pool has settled on the new height.
  fee_estimator_->new_block(FeeBlockInfo{height, std::move(included_items)});
  co_return admitted;
}

// A caller building on another block than our peak gets nothing, because the items were checked
// against the peak's coins.
std::optional<std::pair<SpendBundle, std::vector<Coin>>> MempoolManager::create_bundle_from_mempool(
    const bytes32& last_tb_header_hash, const std::function<bool(const bytes32&)>& item_inclusion_filter) {
  if (!peak_ || peak_->header_hash != last_tb_header_hash) return std::nullopt;
  return mempool_->create_bundle_from_mempool_items(item_inclusion_filter);
}

// Encodes the ids of the admitted items; parked bundles are not part of it.
// `get_items_not_in_filter` answers the reverse question for such a filter.
Bytes MempoolManager::get_filter() const {
  const std::vector<bytes32> ids = mempool_->all_item_ids();
  return PyBIP158(ids).get_encoded();
}

// Returns the highest rates first and stops at `limit`, which counts the bundles returned, not
// those looked at. BIP 158 filters have false positives, so a bundle the other side lacks may be
// left out, while one that it put into the filter is not returned.
std::vector<SpendBundle> MempoolManager::get_items_not_in_filter(const PyBIP158& mempool_filter,
                                                                 std::size_t limit) const {
  if (limit == 0) throw ValueError("limit must be greater than 0");
  std::vector<SpendBundle> out;
  for (const bytes32& id : mempool_->ids_by_feerate()) {
    if (mempool_filter.match(id.span())) continue;
    out.push_back(mempool_->get_item_by_id(id)->spend_bundle);
    if (out.size() >= limit) break;
  }
  return out;
}

// A quick test on claimed numbers, with the same thresholds as `validate_spend_bundle`. The test
// against the pool's maximum must come before `get_min_fee_rate`, which throws for a cost that an
// empty pool could not take.
bool MempoolManager::is_fee_enough(std::uint64_t fees, std::uint64_t cost) const {
  if (cost == 0) return false;
  if (!mempool_->at_full_capacity(cost)) return true;
  if (cost > mempool_max_total_cost_) return false;  // a claimed cost no pool could take
  return static_cast<u128>(fees) >= static_cast<u128>(kNonzeroFeeMinimumFpc) * cost &&
         compare_rate(fees, cost, mempool_->get_min_fee_rate(cost)) > 0;
}

// Remembers names first in, first out. Adding a known name does not renew its place, so it is
// forgotten by its first arrival. The index holds list iterators, which stay valid while other
// names come and go.
void MempoolManager::add_and_maybe_pop_seen(const bytes32& spend_name) {
  if (!seen_index_.contains(spend_name)) {
    seen_order_.push_back(spend_name);
    seen_index_.emplace(spend_name, std::prev(seen_order_.end()));
  }
  while (seen_order_.size() > kSeenCacheSize) {
    // The index goes first because its key is read from the front node, which the pop destroys.
    seen_index_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

void MempoolManager::remove_seen(const bytes32& bundle_hash) {
  auto it = seen_index_.find(bundle_hash);
  if (it == seen_index_.end()) return;
  // Erased through the iterator held in the index, so the index entry must still exist at this
  // point.
  seen_order_.erase(it->second);
  seen_index_.erase(it);
}

// Looks in the pool alone; a parked bundle is not found here. The move takes from the local copy,
// not from the pool.
std::optional<SpendBundle> MempoolManager::get_spendbundle(const bytes32& bundle_hash) const {
  std::optional<MempoolItem> item = mempool_->get_item_by_id(bundle_hash);
  if (!item) return std::nullopt;
  return std::move(item->spend_bundle);
}

// An admitted item wins over a parked one. `include_pending` opens both waiting caches, those for
// height locks and for lost conflicts, in that order.
std::optional<MempoolItem> MempoolManager::get_mempool_item(const bytes32& bundle_hash, bool include_pending) const {
  std::optional<MempoolItem> item = mempool_->get_item_by_id(bundle_hash);
  if (!item && include_pending) item = pending_cache_.get(bundle_hash);
  if (!item && include_pending) item = conflict_cache_.get(bundle_hash);
  return item;
}

}  // namespace morv
