#pragma once
// The full node's front door for transactions. Pre-validation runs a
// bundle's puzzles and checks its aggregate signature on a worker thread
// (records cross as bytes); admission then checks the result against the
// coin set, the pool's capacity and fee rules, conflicting pool items and
// time locks, and admits the bundle (SUCCESS), parks it for a later peak
// (PENDING) or refuses it (FAILED), each refusal with its Err. On every new
// peak it removes what the block spent, rebuilds the pool after a
// reorganisation and retries parked bundles.
//
// The node calls pre_validate_spendbundle outside any lock, and
// add_spend_bundle and new_peak under the blockchain lock. Loop-only apart
// from the worker threads, which touch nothing of the manager.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/chain/mempool_item.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/consensus/constants.hpp"
#include "morv/consensus/time_locks.hpp"
#include "morv/filter/compact_filter.hpp"
#include "morv/full_node/fee_estimator.hpp"
#include "morv/full_node/mempool.hpp"
#include "morv/full_node/pending_tx_cache.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/types/mempool_inclusion_status.hpp"
#include "morv/util/err.hpp"

namespace boost::asio {
class thread_pool;
}

namespace morv {

// The least fee per cost unit of a transaction while the pool is full.
inline constexpr std::uint64_t kNonzeroFeeMinimumFpc = 5;
// The least extra fee a replacement pays over the items it replaces.
inline constexpr std::uint64_t MEMPOOL_MIN_FEE_INCREASE = 10000000;
inline constexpr std::size_t kSeenCacheSize = 10000;
inline constexpr std::size_t kPendingCacheSize = 1000;
inline constexpr std::size_t kPreValidationWorkers = 2;
// Entries of the fresh pairing cache of one pre-validation.
inline constexpr std::size_t kWorkerPairingCacheSize = 10000;

// The height and time bounds an item carries in the pool.
struct TimelockConditions {
  uint32 assert_height;
  std::optional<uint32> assert_before_height;
  std::optional<uint64> assert_before_seconds;
};

// The lowest height at which the item is valid and the height and time from
// which on it no longer is (bounds past the largest value are kept at it).
TimelockConditions compute_assert_height(const std::map<bytes32, CoinRecord>& removal_coin_records,
                                         const SpendBundleConditions& conds);

// Whether `new_item` may replace the conflicting items: it spends all their
// coins, pays a higher fee per cost than they do together and at least
// MEMPOOL_MIN_FEE_INCREASE more, and keeps their time-lock bounds.
bool can_replace(std::span<const MempoolItem> conflicting_items, const std::set<bytes32>& removal_names,
                 const MempoolItem& new_item);

// What a pre-validation worker answers, as bytes.
struct PreValidationOutcome {
  std::optional<Err> error;
  Bytes npc_result;                                     // encoded NPCResult; empty with an error
  std::vector<std::pair<bytes32, Bytes>> new_pairings;  // pairing-cache entries it computed
};

// Runs the bundle's simple generator in mempool mode and checks its
// aggregate signature with a fresh pairing cache. Any failure other than a
// ValidationError is UNKNOWN. Thread-safe.
PreValidationOutcome validate_zobu_and_signature(ByteSpan spend_bundle_bytes, std::uint64_t max_cost,
                                                 const ConsensusConstants& constants, uint32 height);

class MempoolManager {
 public:
  using CoinRecordLookup = std::function<async::Task<std::optional<CoinRecord>>(bytes32)>;

  struct AddResult {
    std::optional<std::uint64_t> cost;
    MempoolInclusionStatus status;
    std::optional<Err> error;
  };
  struct Validation {
    std::optional<Err> error;
    std::optional<MempoolItem> item;
    std::vector<bytes32> remove_names;  // conflicting pool items it replaces
  };
  struct NewPeakItem {
    SpendBundle spend_bundle;
    NPCResult npc_result;
    bytes32 spend_bundle_name;
  };

  // `single_threaded` runs pre-validation inline instead of on 2 worker
  // threads. `clock` must outlive the manager.
  MempoolManager(CoinRecordLookup get_coin_record, const ConsensusConstants& consensus_constants,
                 bool single_threaded = false, const async::Clock& clock = async::system_clock());
  MempoolManager(const MempoolManager&) = delete;
  MempoolManager& operator=(const MempoolManager&) = delete;
  ~MempoolManager();

  // Stops the workers after the jobs they run.
  void shut_down();

  // The conditions and cost of a bundle, from a worker. ValidationError
  // with the Err when it is refused ("Empty SpendBundle" for one without
  // spends; MEMPOOL_NOT_INITIALIZED before the first peak).
  async::Task<NPCResult> pre_validate_spendbundle(SpendBundle new_spend, std::optional<Bytes> spend_bundle_bytes,
                                                  bytes32 spend_name);
  async::Task<AddResult> add_spend_bundle(SpendBundle new_spend, NPCResult npc_result, bytes32 spend_name,
                                          uint32 first_added_height);
  async::Task<Validation> validate_spend_bundle(SpendBundle new_spend, NPCResult npc_result, bytes32 spend_name,
                                                uint32 first_added_height);
  // DOUBLE_SPEND when a coin is spent already; else MEMPOOL_CONFLICT with
  // the pool items that spend a coin of `non_eligible_coin_ids`.
  std::pair<std::optional<Err>, std::vector<MempoolItem>> check_removals(
      std::span<const bytes32> non_eligible_coin_ids, const std::map<bytes32, CoinRecord>& removals) const;

  // The bundles newly admitted from the caches (to announce).
  async::Task<std::vector<NewPeakItem>> new_peak(std::optional<BlockRecord> peak,
                                                 std::optional<NPCResult> last_npc_result);

  std::optional<std::pair<SpendBundle, std::vector<Coin>>> create_bundle_from_mempool(
      const bytes32& last_tb_header_hash, const std::function<bool(const bytes32&)>& item_inclusion_filter = {});
  // The encoded compact filter over the pool's bundle ids.
  Bytes get_filter() const;
  // Bundles of the pool whose ids the peer's filter does not hold, highest
  // fee per cost first; ValueError unless limit > 0.
  std::vector<SpendBundle> get_items_not_in_filter(const PyBIP158& mempool_filter, std::size_t limit = 100) const;
  // Whether an announced transaction of this fee and cost could get in:
  // while the pool has room, any; when full, a fee per cost of at least 5
  // and above the pool's minimum rate. False for a cost of 0 or one above
  // the pool's capacity.
  bool is_fee_enough(std::uint64_t fees, std::uint64_t cost) const;

  bool seen(const bytes32& bundle_hash) const { return seen_index_.contains(bundle_hash); }
  void add_and_maybe_pop_seen(const bytes32& spend_name);
  void remove_seen(const bytes32& bundle_hash);
  std::size_t seen_size() const { return seen_order_.size(); }

  std::optional<SpendBundle> get_spendbundle(const bytes32& bundle_hash) const;
  std::optional<MempoolItem> get_mempool_item(const bytes32& bundle_hash, bool include_pending = false) const;

  const Mempool& mempool() const { return *mempool_; }
  Mempool& mempool() { return *mempool_; }
  const std::optional<BlockRecord>& peak() const { return peak_; }
  FeeEstimatorInterface& fee_estimator() const { return *fee_estimator_; }
  const ConsensusConstants& constants() const { return *constants_; }
  std::uint64_t max_block_zobu_cost() const { return max_block_zobu_cost_; }
  std::uint64_t mempool_max_total_cost() const { return mempool_max_total_cost_; }
  const PendingTxCache& pending_cache() const { return pending_cache_; }
  const ConflictTxCache& conflict_cache() const { return conflict_cache_; }

 private:
  std::unique_ptr<Mempool> make_pool() const;

  CoinRecordLookup get_coin_record_;
  std::shared_ptr<const ConsensusConstants> constants_;
  const async::Clock* clock_;
  std::uint64_t max_block_zobu_cost_;
  std::uint64_t mempool_max_total_cost_;
  std::unique_ptr<boost::asio::thread_pool> pool_;  // none when single-threaded
  std::unique_ptr<FeeEstimatorInterface> fee_estimator_;
  MempoolInfo mempool_info_;
  std::unique_ptr<Mempool> mempool_;
  std::optional<BlockRecord> peak_;
  ConflictTxCache conflict_cache_;
  PendingTxCache pending_cache_;
  std::list<bytes32> seen_order_;  // oldest first
  std::unordered_map<bytes32, std::list<bytes32>::iterator> seen_index_;
};

}  // namespace morv
