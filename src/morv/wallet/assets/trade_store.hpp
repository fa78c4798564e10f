#pragma once
// TradeStore: the trades of the key (offers made and taken) in the wallet
// database, tables `trade_records` and `coin_of_interest_to_trade_record`
// (docs/wallet.md "Trades"). At most one trade per offer id; the mirrored
// columns and the coin rows always follow the stored record. Trades are
// never deleted.
//
// Loop-only: tasks of the loop that owns the DBWrapper2. Writes join the
// caller's transaction when `held` is given.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/trading/trade_record.hpp"

namespace morv::wallet {

struct TradeCounts {
  std::int64_t total = 0;
  std::int64_t my_offers = 0;
  std::int64_t taken_offers = 0;
};

// One page of trades (get_trades_between). `sort_key` is
// "CONFIRMED_AT_HEIGHT" (the default) or "RELEVANCE".
struct TradeQuery {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::string> sort_key;
  bool reverse = false;
  bool exclude_my_offers = false;
  bool exclude_taken_offers = false;
  bool include_completed = false;
};

class TradeStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Creates the tables and indexes when missing and brings tables of older
  // databases up to date. A failed migration is logged and thrown: the
  // wallet must not start on half-migrated tables (nothing of it is kept).
  static async::Task<std::unique_ptr<TradeStore>> create(DBWrapper2& db, std::string logger_name);
  static async::Task<std::unique_ptr<TradeStore>> create(DBWrapper2& db) {
    return create(db, "morv.wallet.trade_store");
  }

  // Stores or replaces the trade of `record.trade_id` under `offer_name`,
  // with its coin rows. ValueError "Trade for this offer already exists."
  // when another trade has that offer name (nothing is written).
  async::Task<void> add_trade_record(trading::TradeRecord record, bytes32 offer_name, Writer* held = nullptr);
  // Rewrites the trade with `status` (and, when `index` is not 0,
  // confirmed at `index`); without `offer_name` the record's own offer name
  // is used. An unknown trade id does nothing.
  async::Task<void> set_status(bytes32 trade_id, trading::TradeStatus status, std::optional<bytes32> offer_name,
                               std::uint32_t index, Writer* held);
  async::Task<void> set_status(bytes32 trade_id, trading::TradeStatus status, std::uint32_t index = 0) {
    return set_status(trade_id, status, std::nullopt, index, nullptr);
  }

  async::Task<TradeCounts> get_trades_count(const Scope* held = nullptr);
  async::Task<std::optional<trading::TradeRecord>> get_trade_record(bytes32 trade_id, const Scope* held = nullptr);
  async::Task<std::vector<trading::TradeRecord>> get_trade_record_with_status(trading::TradeStatus status,
                                                                     const Scope* held = nullptr);
  // The distinct coin ids of interest of the trades in those statuses.
  async::Task<std::vector<bytes32>> get_coin_ids_of_interest_with_trade_statuses(std::vector<trading::TradeStatus> statuses,
                                                                                 const Scope* held = nullptr);
  // In table order.
  async::Task<std::vector<trading::TradeRecord>> get_all_trades(const Scope* held = nullptr);
  // The trades that list the coin among their coins of interest, in table
  // order.
  async::Task<std::vector<trading::TradeRecord>> get_trades_by_coin_id(bytes32 coin_id, const Scope* held = nullptr);
  // ValueError "start must be >= 0", "start must be less than or equal to
  // end", "No known sort {key}".
  async::Task<std::vector<trading::TradeRecord>> get_trades_between(TradeQuery query, const Scope* held = nullptr);

 private:
  TradeStore(DBWrapper2& db, std::string logger_name) : db_(db), log_(logger_name) {}
  DBWrapper2& db_;
  Logger log_;
};

}  // namespace morv::wallet
