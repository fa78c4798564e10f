#pragma once
// CoinStore: one record per coin ever created on the main chain, in the
// chain database's `coin_record` table, in either schema version
// (docs/chain-database.md). Amounts are stored as 8-byte big-endian blobs,
// so that blob order is amount order; queries name the index they need.
//
// Heights given as bounds are end-exclusive where the name says
// start/end. Lists of ids or puzzle hashes of any length are cut into
// chunks of SQLite's variable limit.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; without one they run in a transaction of their own. Reads
// take the scope the caller holds, if any, so that they see its uncommitted
// rows. Every statement runs on the database's connection threads.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/util/lru_cache.hpp"

namespace morv {

struct CoinStoreOptions {
  // Items per IN list; SQLite's limit unless a test asks for less.
  std::size_t max_variables = 0;  // 0: SQLITE_MAX_VARIABLE_NUMBER
  // Times new_block for its slow-disk warning.
  const async::Clock* clock = nullptr;  // null: the system clock
};

class CoinStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Coin states one query answers at most, unless told otherwise.
  static constexpr std::uint32_t kMaxItems = 50000;
  // new_block warns when it takes longer than this (seconds).
  static constexpr double kSlowBlockSeconds = 10.0;

  // Creates the table and indexes of the wrapper's version when missing.
  static async::Task<std::unique_ptr<CoinStore>> create(DBWrapper2& db, CoinStoreOptions options);
  static async::Task<std::unique_ptr<CoinStore>> create(DBWrapper2& db) { return create(db, CoinStoreOptions()); }
  ~CoinStore();

  async::Task<std::int64_t> num_unspent(const Scope* held = nullptr);

  // Records a transaction block's coins: the additions, then the reward
  // coins (coinbase), created at `height`; marks the removals spent there.
  // Returns the records added. Throws when a created coin already exists,
  // and std::runtime_error "Invalid operation to set spent, total updates
  // {n} expected {m}" when a removal is missing or already spent. The
  // genesis height takes no reward coins and no removals; every other
  // height at least two reward coins (std::invalid_argument otherwise).
  async::Task<std::vector<CoinRecord>> new_block(uint32 height, uint64 timestamp,
                                                 std::vector<Coin> included_reward_coins,
                                                 std::vector<Coin> tx_additions, std::vector<bytes32> tx_removals,
                                                 Writer* held = nullptr);

  async::Task<std::optional<CoinRecord>> get_coin_record(bytes32 coin_id, const Scope* held = nullptr);
  // The records found, in no particular order.
  async::Task<std::vector<CoinRecord>> get_coin_records(std::vector<bytes32> coin_ids, const Scope* held = nullptr);
  async::Task<std::vector<CoinRecord>> get_coins_added_at_height(uint32 height, const Scope* held = nullptr);
  // Empty for height 0.
  async::Task<std::vector<CoinRecord>> get_coins_removed_at_height(uint32 height, const Scope* held = nullptr);
  async::Task<std::vector<CoinRecord>> get_all_coins(bool include_spent, const Scope* held = nullptr);

  // Records with start_height <= created height < end_height, unspent only
  // unless `include_spent`; without repeats, in no particular order.
  async::Task<std::vector<CoinRecord>> get_coin_records_by_puzzle_hash(bool include_spent, bytes32 puzzle_hash,
                                                                       std::uint32_t start_height = 0,
                                                                       std::uint32_t end_height = UINT32_MAX,
                                                                       const Scope* held = nullptr);
  async::Task<std::vector<CoinRecord>> get_coin_records_by_puzzle_hashes(bool include_spent,
                                                                         std::vector<bytes32> puzzle_hashes,
                                                                         std::uint32_t start_height = 0,
                                                                         std::uint32_t end_height = UINT32_MAX,
                                                                         const Scope* held = nullptr);
  async::Task<std::vector<CoinRecord>> get_coin_records_by_names(bool include_spent, std::vector<bytes32> coin_ids,
                                                                 std::uint32_t start_height = 0,
                                                                 std::uint32_t end_height = UINT32_MAX,
                                                                 const Scope* held = nullptr);
  async::Task<std::vector<CoinRecord>> get_coin_records_by_parent_ids(bool include_spent,
                                                                      std::vector<bytes32> parent_ids,
                                                                      std::uint32_t start_height = 0,
                                                                      std::uint32_t end_height = UINT32_MAX,
                                                                      const Scope* held = nullptr);

  // States of the coins created or spent at or after `min_height`, unspent
  // only unless `include_spent`; without repeats, at most `max_items`.
  async::Task<std::vector<CoinState>> get_coin_states_by_puzzle_hashes(bool include_spent,
                                                                       std::vector<bytes32> puzzle_hashes,
                                                                       std::uint32_t min_height = 0,
                                                                       std::uint32_t max_items = kMaxItems,
                                                                       const Scope* held = nullptr);
  async::Task<std::vector<CoinState>> get_coin_states_by_ids(bool include_spent, std::vector<bytes32> coin_ids,
                                                             std::uint32_t min_height = 0,
                                                             std::uint32_t max_items = kMaxItems,
                                                             const Scope* held = nullptr);

  // Undoes every block above `height` (negative: every block). Returns the
  // records changed: coins created above it with created height and
  // timestamp 0 (deleted), and coins spent above it with spent height 0
  // (unspent again).
  async::Task<std::vector<CoinRecord>> rollback_to_block(std::int64_t height, Writer* held = nullptr);

 private:
  enum class ListColumn : int;  // the column a list of hashes is matched against
  CoinStore(DBWrapper2& db, CoinStoreOptions options);
  async::Task<std::vector<CoinRecord>> records_in(ListColumn column, bool include_spent, std::vector<bytes32> items,
                                                  std::uint32_t start_height, std::uint32_t end_height,
                                                  const Scope* held);
  async::Task<std::vector<CoinState>> states_in(ListColumn column, bool include_spent, std::vector<bytes32> items,
                                                std::uint32_t min_height, std::uint32_t max_items, const Scope* held);

  // Coin lists created at a height.
  static constexpr std::size_t kHeightCacheSize = 100;

  DBWrapper2& db_;
  CoinStoreOptions options_;
  LRUCache<std::uint32_t, std::vector<CoinRecord>> added_at_height_{kHeightCacheSize};
};

}  // namespace morv
