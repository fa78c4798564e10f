#pragma once
// The pool of admitted transactions waiting for a block. Item bodies are
// kept per spend bundle id, with in-memory indexes over them: by priority
// (fee per cost descending, then arrival), by spent coin, and by the time
// locks that make an item expire. From them the pool answers which items
// spend a coin, which go first when the pool is full, which expire at a new
// height or time, what rate a newcomer must pay, and which items make the
// next block. Every item that enters or leaves other than by block
// inclusion is reported to the fee estimator. Nothing is kept on disk.
//
// The manager (mempool_manager.hpp) is the only writer. Loop-only: not
// thread-safe; no call yields.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/chain/mempool_item.hpp"
#include "morv/full_node/fee_estimation.hpp"
#include "morv/util/err.hpp"
#include "morv/util/sqlite.hpp"  // SQLITE_INT_MAX, the bound on the pool's sum of fees

namespace morv {

// Every item's fee is below this (2^50 grints), so the sum of all fees
// stays far within 63 bits.
inline constexpr std::uint64_t MEMPOOL_ITEM_FEE_LIMIT = std::uint64_t{1} << 50;
// Items that expire within this many blocks or seconds of the pool's
// horizon compete for one block's worth of cost.
inline constexpr std::uint32_t kExpiryBlockWindow = 48;
inline constexpr std::uint64_t kExpirySecondsWindow = 900;

enum class MempoolRemoveReason : std::uint8_t {
  CONFLICT = 1,
  BLOCK_INCLUSION = 2,
  POOL_FULL = 3,
  EXPIRED = 4,
};

// What the pool keeps of an item.
struct InternalMempoolItem {
  SpendBundle spend_bundle;
  NPCResult npc_result;
  uint32 height_added_to_mempool;
  // By spent coin id; block creation caches deduplicated spends' costs here.
  std::map<bytes32, BundleCoinSpend> bundle_coin_spends;
};

// Deduplication of identical spends across the items of one block: a coin
// spend that signs nothing may appear in several items, and the block
// includes it once (with the first item's solution).
class EligibleCoinSpends {
 public:
  struct DedupCoinSpend {
    SerializedProgram solution;
    std::optional<std::uint64_t> cost;
  };
  struct DedupInfo {
    std::vector<CoinSpend> unique_coin_spends;
    std::uint64_t cost_saving = 0;
    std::vector<Coin> unique_additions;
  };

  // The item's spends (in bundle order) and additions the block still
  // needs, and the cost of the duplicates left out. Costs computed here
  // are written into `bundle_coin_spends`. Throws ValueError "Solution is
  // different from what we're deduplicating on" when an eligible coin is
  // spent with another solution than before, and what running a puzzle
  // throws; the state is then unchanged.
  DedupInfo get_deduplication_info(const SpendBundle& bundle,
                                   std::map<bytes32, BundleCoinSpend>& bundle_coin_spends, std::uint64_t max_cost);

 private:
  std::map<bytes32, DedupCoinSpend> eligible_spends_;
};

// The cost of running `puzzle` on `solution` in mempool mode under
// `max_cost`, plus the fixed cost of its CREATE_COIN conditions. Throws
// what the run throws.
std::uint64_t run_for_cost(const SerializedProgram& puzzle, const SerializedProgram& solution,
                           std::size_t additions_count, std::uint64_t max_cost);

class Mempool {
 public:
  // `fee_estimator` and `clock` must outlive the pool. `max_coin_amount`:
  // the consensus bound on a block's fees.
  Mempool(const MempoolInfo& mempool_info, FeeEstimatorInterface& fee_estimator, const async::Clock& clock,
          std::uint64_t max_coin_amount);
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  std::uint64_t total_mempool_fees() const { return total_fees_; }
  ZOBUCost total_mempool_cost() const { return uint64(total_cost_); }
  std::size_t size() const { return items_.size(); }

  // In arrival order.
  std::vector<MempoolItem> all_items() const;
  std::vector<bytes32> all_item_ids() const;
  // In priority order.
  std::vector<MempoolItem> items_by_feerate() const;
  std::vector<bytes32> ids_by_feerate() const;
  std::optional<MempoolItem> get_item_by_id(const bytes32& id) const;
  bool contains(const bytes32& id) const { return items_.contains(id); }
  // The items that spend any of the coins, each once, in priority order.
  std::vector<MempoolItem> get_items_by_coin_id(const bytes32& coin_id) const;
  std::vector<MempoolItem> get_items_by_coin_ids(std::span<const bytes32> coin_ids) const;

  // Total cost + cost above the capacity.
  bool at_full_capacity(std::uint64_t cost) const;
  // The fee per cost a transaction of this cost must beat: 0 while it fits;
  // else, walking the items in eviction order, the rate of the first whose
  // removal (with those before it) makes room. ValueError "Transaction with
  // cost {cost} does not fit in mempool of max cost {max}" when not even an
  // empty pool could take it.
  double get_min_fee_rate(std::uint64_t cost) const;

  // Drops the items that expired at this height or time (the bounds are
  // exclusive) and moves the pool's horizon there.
  void new_tx_block(uint32 height, uint64 timestamp);
  // Unknown ids are skipped.
  void remove_from_pool(std::span<const bytes32> ids, MempoolRemoveReason reason);
  // Admits an item that passed admission (fee below MEMPOOL_ITEM_FEE_LIMIT,
  // conditions present, cost at most the block limit, a valid signature
  // point: else std::invalid_argument). INVALID_FEE_LOW_FEE when it would push out a
  // soon-expiring item of a higher rate.
  std::optional<Err> add_to_pool(const MempoolItem& item);

  // The items of the next block, in priority order, deduplicated, under the
  // block's cost limit and the bound on fees; the first item that does not
  // fit ends the selection. Nothing when no item was taken.
  std::optional<std::pair<SpendBundle, std::vector<Coin>>> create_bundle_from_mempool_items(
      const std::function<bool(const bytes32&)>& item_inclusion_filter);

  const MempoolInfo& mempool_info() const { return mempool_info_; }
  FeeEstimatorInterface& fee_estimator() const { return *fee_estimator_; }
  std::uint32_t height() const { return height_; }
  std::uint64_t timestamp() const { return timestamp_; }

 private:
  struct Entry;
  // Priority order: fee per cost descending, then arrival.
  struct ByPriority {
    bool operator()(const Entry* a, const Entry* b) const;
  };
  struct Entry {
    InternalMempoolItem body;
    bytes32 name;
    std::uint64_t cost = 0;
    std::uint64_t fee = 0;
    std::optional<uint32> assert_height;
    std::optional<uint32> assert_before_height;
    std::optional<uint64> assert_before_seconds;
    double fee_per_cost = 0;
    std::int64_t seq = 0;
    std::vector<bytes32> spent_coins;
    std::multimap<std::uint32_t, Entry*>::iterator before_height_at;
    std::multimap<std::uint64_t, Entry*>::iterator before_seconds_at;
  };

  MempoolItem to_item(const Entry& e) const;
  FeeMempoolInfo snapshot() const;
  // Unlinks and destroys; answers what the estimator needs of it.
  MempoolItemInfo erase(const bytes32& id);
  void collect_expiring(std::uint32_t below_height, std::uint64_t below_seconds, bool inclusive,
                        std::set<Entry*, ByPriority>& out) const;

  MempoolInfo mempool_info_;
  FeeEstimatorInterface* fee_estimator_;
  const async::Clock* clock_;
  std::uint64_t max_coin_amount_;
  std::uint32_t height_ = 0;
  std::uint64_t timestamp_ = 0;

  std::unordered_map<bytes32, Entry> items_;
  std::set<Entry*, ByPriority> by_priority_;
  std::map<std::int64_t, Entry*> by_seq_;
  std::unordered_map<bytes32, std::vector<Entry*>> by_coin_;
  std::multimap<std::uint32_t, Entry*> by_before_height_;
  std::multimap<std::uint64_t, Entry*> by_before_seconds_;
  std::int64_t last_seq_ = 0;
  std::uint64_t total_cost_ = 0;
  std::uint64_t total_fees_ = 0;
};

}  // namespace morv
