#pragma once
// WalletTransactionStore: every TransactionRecord of the wallet, in the
// `transaction_record` table (docs/wallet.md), and the choice of which
// unconfirmed ones to send again. In memory it keeps `tx_submitted`: per
// transaction id, the start of its current resend window and how often it
// was handed out in it (at most kMaxSendsPerWindow per kResendWindowSeconds);
// it starts empty and is forgotten on every rollback.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; reads take the scope the caller holds, if any. Missing rows
// answer nothing or false, never an error.
//
// Loop-only: not thread-safe. The DBWrapper2 and the clock must outlive the
// store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/types/mempool_inclusion_status.hpp"
#include "morv/util/err.hpp"
#include "morv/wallet/query_filters.hpp"
#include "morv/wallet/transaction_record.hpp"

namespace morv::wallet {

class WalletTransactionStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  static constexpr double kResendWindowSeconds = 600;
  static constexpr int kMaxSendsPerWindow = 5;

  // `clock` times the resend windows.
  static async::Task<std::unique_ptr<WalletTransactionStore>> create(DBWrapper2& db, const async::Clock& clock);

  // Inserts or replaces the record's row.
  async::Task<void> add_transaction_record(TransactionRecord record, Writer* held = nullptr);
  async::Task<void> delete_transaction_record(bytes32 id, Writer* held = nullptr);
  // Confirms the record at `height`; nothing when it is missing or already
  // confirmed there.
  async::Task<void> set_confirmed(bytes32 id, uint32 height, Writer* held = nullptr);
  // Records one peer's answer (`name`: the peer's node id as hex): `sent`
  // grows only for a peer not heard from before, the answer is always
  // appended, and a record no longer valid is given up (confirmed at height
  // 0, see TransactionRecord::is_failed). False when the record is missing.
  async::Task<bool> increment_sent(bytes32 id, std::string name, MempoolInclusionStatus status,
                                   std::optional<Err> error, Writer* held = nullptr);
  // The same with the error by name, recorded as given.
  async::Task<bool> increment_sent_named(bytes32 id, std::string name, MempoolInclusionStatus status,
                                         std::optional<std::string> error_name, Writer* held = nullptr);
  // Stores the record as never confirmed nor sent (height 0, no answers).
  async::Task<void> tx_reorged(TransactionRecord record, Writer* held = nullptr);

  async::Task<std::optional<TransactionRecord>> get_transaction_record(bytes32 id, const Scope* held = nullptr);
  // The unconfirmed records due for sending. With `include_accepted_txs`
  // every one is, with only its refusals kept (`sent` 1); otherwise each is
  // handed out at most kMaxSendsPerWindow times per window.
  async::Task<std::vector<TransactionRecord>> get_not_sent(bool include_accepted_txs = false,
                                                           Writer* held = nullptr);
  // Confirmed records of type COINBASE_REWARD or FEE_REWARD.
  async::Task<std::vector<TransactionRecord>> get_farming_rewards(const Scope* held = nullptr);
  async::Task<std::vector<TransactionRecord>> get_all_unconfirmed(const Scope* held = nullptr);
  async::Task<std::vector<TransactionRecord>> get_unconfirmed_for_wallet(std::uint32_t wallet_id,
                                                                         const Scope* held = nullptr);
  async::Task<std::vector<TransactionRecord>> get_all_transactions(const Scope* held = nullptr);
  // Of one type, or of every type for none.
  async::Task<std::vector<TransactionRecord>> get_all_transactions_for_wallet(std::uint32_t wallet_id,
                                                                              std::optional<TransactionType> type,
                                                                              const Scope* held = nullptr);
  // Records confirmed above `height`.
  async::Task<std::vector<TransactionRecord>> get_transaction_above(std::int64_t height,
                                                                    const Scope* held = nullptr);
  async::Task<std::vector<TransactionRecord>> get_transactions_by_trade_id(bytes32 trade_id,
                                                                           const Scope* held = nullptr);

  // What get_transactions_between and the count select.
  struct Selection {
    std::optional<bool> confirmed;
    std::optional<bytes32> to_puzzle_hash;  // not used by the count
    std::optional<TransactionTypeFilter> type_filter;
  };
  // Positions start to end - 1 of a wallet's records (nothing when end <=
  // start), ordered by the sort key named `sort_key` (a SortKey member,
  // default CONFIRMED_AT_HEIGHT; ValueError "There is no known sort
  // {sort_key}" otherwise), descending when `reverse`, ties by insertion.
  async::Task<std::vector<TransactionRecord>> get_transactions_between(std::uint32_t wallet_id, std::uint32_t start,
                                                                       std::uint32_t end,
                                                                       std::optional<std::string> sort_key,
                                                                       bool reverse, Selection selection,
                                                                       const Scope* held = nullptr);
  async::Task<std::int64_t> get_transaction_count_for_wallet(std::uint32_t wallet_id, Selection selection,
                                                             const Scope* held = nullptr);

  // Forgets tx_submitted and deletes the records confirmed above `height`
  // (-1: every record).
  async::Task<void> rollback_to_block(std::int64_t height, Writer* held = nullptr);
  async::Task<void> delete_unconfirmed_transactions(std::uint32_t wallet_id, Writer* held = nullptr);

 private:
  WalletTransactionStore(DBWrapper2& db, const async::Clock& clock) : db_(db), clock_(clock) {}
  async::Task<std::vector<TransactionRecord>> select(std::string where, SqlParams params, const Scope* held);

  DBWrapper2& db_;
  const async::Clock& clock_;
  // Transaction id to (window start in Unix seconds, hand-outs in it).
  std::unordered_map<bytes32, std::pair<double, int>> tx_submitted_;
};

}  // namespace morv::wallet
