#pragma once
// WalletCoinStore: every coin the wallet tracks, in the wallet database's
// `coin_record` table (docs/wallet.md). A count of matching rows asked for
// by a coin query is cached (at most kTotalCountCacheSize counts, keyed by
// the query's conditions and values); every write empties the cache.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; without one they run in a transaction of their own. Reads
// take the scope the caller holds, if any, so that they see its uncommitted
// rows; otherwise they read on a reader without a transaction.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/lru_cache.hpp"
#include "morv/wallet/query_filters.hpp"
#include "morv/wallet/wallet_coin_record.hpp"

namespace morv::wallet {

class WalletCoinStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  static constexpr std::size_t kTotalCountCacheSize = 100;

  // Creates the table and indexes when missing, and adds the columns of
  // coin kinds and metadata to a table made before them.
  static async::Task<std::unique_ptr<WalletCoinStore>> create(DBWrapper2& db);

  // Inserts or replaces the row of the coin id, or of `name`. A record whose
  // `spent` flag disagrees with its spent height is refused
  // (std::logic_error).
  async::Task<void> add_coin_record(WalletCoinRecord record, Writer* held = nullptr);
  async::Task<void> add_coin_record(WalletCoinRecord record, bytes32 name, Writer* held = nullptr);
  async::Task<void> delete_coin_record(bytes32 coin_id, Writer* held = nullptr);
  async::Task<void> set_spent(bytes32 coin_id, uint32 height, Writer* held = nullptr);

  async::Task<std::optional<WalletCoinRecord>> get_coin_record(bytes32 coin_id, const Scope* held = nullptr);
  // The records matching every criterion of the query, ordered by the
  // chosen height (descending when `reverse`), then by insertion. ValueError
  // when the filters hold more values than one statement may bind
  // (SQLITE_MAX_VARIABLE_NUMBER) or the order is unknown.
  async::Task<GetCoinRecordsResult> get_coin_records(GetCoinRecords query, const Scope* held = nullptr);
  // A wallet's records of one coin kind ordered by confirmed height
  // (descending when `reverse`), then by insertion: positions start to
  // end - 1 (nothing when end <= start).
  async::Task<std::vector<WalletCoinRecord>> get_coin_records_between(std::uint32_t wallet_id, std::uint32_t start,
                                                                      std::uint32_t end, bool reverse = false,
                                                                      CoinType coin_type = CoinType::NORMAL,
                                                                      const Scope* held = nullptr);
  // The lowest confirmed height of any coin.
  async::Task<std::optional<uint32>> get_first_coin_height(const Scope* held = nullptr);
  // Unspent records (each coin once), in insertion order.
  async::Task<std::vector<WalletCoinRecord>> get_unspent_coins_for_wallet(std::uint32_t wallet_id,
                                                                          CoinType coin_type = CoinType::NORMAL,
                                                                          const Scope* held = nullptr);
  async::Task<std::vector<WalletCoinRecord>> get_all_unspent_coins(CoinType coin_type = CoinType::NORMAL,
                                                                   const Scope* held = nullptr);
  // Unspent coins of the kind worth less than `cutoff`.
  async::Task<std::int64_t> count_small_unspent(uint64 cutoff, CoinType coin_type = CoinType::NORMAL,
                                                const Scope* held = nullptr);
  async::Task<std::vector<WalletCoinRecord>> get_coin_records_by_puzzle_hash(bytes32 puzzle_hash,
                                                                             const Scope* held = nullptr);
  async::Task<std::vector<WalletCoinRecord>> get_coin_records_by_parent_id(bytes32 parent_id,
                                                                           const Scope* held = nullptr);

  // Deletes the coins confirmed above `height` and marks those spent above
  // it unspent; -1 deletes every coin.
  async::Task<void> rollback_to_block(std::int64_t height, Writer* held = nullptr);
  async::Task<void> delete_wallet(std::uint32_t wallet_id, Writer* held = nullptr);

  // A row of `coin_record` (SELECT *) as a record.
  static WalletCoinRecord row_to_record(const SqlRow& row);

 private:
  explicit WalletCoinStore(DBWrapper2& db) : db_(db) {}
  async::Task<std::vector<WalletCoinRecord>> select(std::string where, SqlParams params, const Scope* held);
  void forget_counts();

  DBWrapper2& db_;
  LRUCache<bytes32, std::uint32_t> total_counts_{kTotalCountCacheSize};
  // Grows with every write, so that a count that raced a write is not kept.
  std::uint64_t writes_ = 0;
};

}  // namespace morv::wallet
