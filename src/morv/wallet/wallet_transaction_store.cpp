/*
 * Stores transaction records as encoded blobs beside copies of the fields that SQL filters and
 * sorts on. Reads build a WHERE or ORDER BY tail, pass it to select() and decode only the blob;
 * changes to a record load it, edit it in memory and write the whole row again through
 * add_transaction_record, which keeps blob and columns in step. The resend limit lives apart from
 * the table, in tx_submitted_, which get_not_sent fills and rollback_to_block clears. create()
 * must run first, because it makes the table and its indexes.
 */
#include "morv/wallet/wallet_transaction_store.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "morv/db/db_run.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/wallet_db_sql.hpp"

namespace morv::wallet {
namespace {

const Logger& log() {
  static const Logger l("morv.wallet.wallet_transaction_store");
  return l;
}

// The first column holds the whole encoded record and is the only one decoded on reads. The others
// exist for conditions and ordering, so an UPDATE of a single column would leave the blob with the
// old value.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS transaction_record("
    "transaction_record blob, bundle_id text PRIMARY KEY, confirmed_at_height bigint, created_at_time bigint, "
    "to_puzzle_hash text, amount blob, fee_amount blob, confirmed int, sent int, wallet_id bigint, trade_id text, "
    "type int);"
    "CREATE INDEX IF NOT EXISTS tx_confirmed_index on transaction_record(confirmed_at_height);"
    "CREATE INDEX IF NOT EXISTS tx_created_index on transaction_record(created_at_time);"
    "CREATE INDEX IF NOT EXISTS tx_confirmed on transaction_record(confirmed);"
    "CREATE INDEX IF NOT EXISTS tx_sent on transaction_record(sent);"
    "CREATE INDEX IF NOT EXISTS tx_created_time on transaction_record(created_at_time);"
    "CREATE INDEX IF NOT EXISTS tx_type on transaction_record(type);"
    "CREATE INDEX IF NOT EXISTS tx_to_puzzle_hash on transaction_record(to_puzzle_hash);"
    "CREATE INDEX IF NOT EXISTS transaction_record_wallet_id on transaction_record(wallet_id);";

// REPLACE deletes the old row and inserts a new one. The text primary key leaves rowid separate,
// so a rewritten record gets a new rowid and moves to the end of every ORDER BY rowid listing.
constexpr std::string_view kInsert = "INSERT OR REPLACE INTO transaction_record VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The values must stay in the column order of kSchema, because kInsert binds them by position. Ids
// are bound with sql::raw and the puzzle hash with sql::hex; a lookup has to use the same helper
// as the column it compares with, or it will not match.
SqlParams row_of(const TransactionRecord& r) {
  return {r.to_bytes(),
          sql::raw(r.name),
          sql::integer(r.confirmed_at_height.value()),
          sql::integer(static_cast<std::int64_t>(r.created_at_time.value())),
          sql::hex(r.to_puzzle_hash),
          sql::amount(r.amount),
          sql::amount(r.fee_amount),
          sql::flag(r.confirmed),
          sql::integer(r.sent.value()),
          sql::integer(r.wallet_id.value()),
          r.trade_id ? sql::raw(*r.trade_id) : SqlValue(),
          sql::integer(r.type.value())};
}

// Expects the blob as column 0 and keeps the order of the rows, so the caller's ORDER BY carries
// through to the result.
std::vector<TransactionRecord> records_of(const std::vector<SqlRow>& rows) {
  std::vector<TransactionRecord> out;
  out.reserve(rows.size());
  for (const SqlRow& row : rows) out.push_back(TransactionRecord::from_bytes(row.get_blob(0)));
  return out;
}

// Held as a byte because sent_to entries store the status as a uint8, not as the enum.
constexpr auto kFailed = static_cast<std::uint8_t>(MempoolInclusionStatus::FAILED);

// The conditions shared by a page of transactions and their count.
std::pair<std::string, SqlParams> selection_where(std::uint32_t wallet_id,
                                                  const WalletTransactionStore::Selection& selection,
                                                  bool with_puzzle_hash) {
  // Each condition adds its placeholders and its parameters in the same step, since they are
  // matched by position. Wallet 1 with types 6 and 7 excluded and confirmed set to true binds 1,
  // 6, 7 and then the flag.
  std::string where = " WHERE wallet_id=?";
  SqlParams params{sql::integer(wallet_id)};
  if (with_puzzle_hash && selection.to_puzzle_hash) {
    where += " AND to_puzzle_hash=?";
    params.push_back(sql::hex(*selection.to_puzzle_hash));
  }
  if (selection.type_filter) {
    // enum_from_int throws for a mode that is no FilterMode member, so the other branch below can
    // only mean exclude.
    const bool include = enum_from_int<FilterMode>(selection.type_filter->mode.value()) == FilterMode::include;
    where += db::with_placeholders(include ? " AND type IN ({})" : " AND type NOT IN ({})",
                                   selection.type_filter->values.size());
    for (const uint8& v : selection.type_filter->values) params.push_back(sql::integer(v.value()));
  }
  if (selection.confirmed) {
    where += " AND confirmed=?";
    params.push_back(sql::flag(*selection.confirmed));
  }
  return {std::move(where), std::move(params)};
}

}  // namespace

async::Task<std::unique_ptr<WalletTransactionStore>> WalletTransactionStore::create(DBWrapper2& db,
                                                                                    const async::Clock& clock) {
  // Every statement says IF NOT EXISTS, so opening a database that already has the table keeps its
  // rows.
  auto work = [](SqliteConnection& c) { c.execute_script(kSchema); };
  co_await db::write(db, nullptr, std::move(work));
  co_return std::unique_ptr<WalletTransactionStore>(new WalletTransactionStore(db, clock));
}

// The one place that writes rows: set_confirmed, increment_sent_named, tx_reorged and get_not_sent
// all end here with a complete record.
async::Task<void> WalletTransactionStore::add_transaction_record(TransactionRecord record, Writer* held) {
  SqlParams params = row_of(record);
  auto work = [params = std::move(params)](SqliteConnection& c) { c.execute(kInsert, params); };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletTransactionStore::delete_transaction_record(bytes32 id, Writer* held) {
  SqlParams params{sql::raw(id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("DELETE FROM transaction_record WHERE bundle_id=?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

// `where` is glued straight onto the table name, so it must start with a space; it may also be
// just an ORDER BY. Values go through `params`, never into the text.
async::Task<std::vector<TransactionRecord>> WalletTransactionStore::select(std::string where, SqlParams params,
                                                                           const Scope* held) {
  auto work = [sql = "SELECT transaction_record FROM transaction_record" + where,
               params = std::move(params)](SqliteConnection& c) { return records_of(c.fetch_all(sql, params)); };
  std::vector<TransactionRecord> records = co_await db::read(db_, held, std::move(work));
  co_return records;
}

async::Task<std::optional<TransactionRecord>> WalletTransactionStore::get_transaction_record(bytes32 id,
                                                                                             const Scope* held) {
  std::string where = " WHERE bundle_id=?";
  SqlParams params{sql::raw(id)};
  std::vector<TransactionRecord> found = co_await select(std::move(where), std::move(params), held);
  // bundle_id is the primary key, so there is at most one row and the front is the whole answer.
  if (found.empty()) co_return std::nullopt;
  co_return std::move(found.front());
}

// Reads, edits and writes back in two database calls. Passing `held` puts both in the caller's
// transaction, so no other write can come between them.
async::Task<void> WalletTransactionStore::set_confirmed(bytes32 id, uint32 height, Writer* held) {
  std::optional<TransactionRecord> current = co_await get_transaction_record(id, held);
  // A record confirmed at 100 is left alone for height 100 but rewritten for 105. Skipping the
  // equal case also spares the row the move that REPLACE causes.
  if (!current || (current->confirmed && current->confirmed_at_height == height)) co_return;
  current->confirmed_at_height = height;
  current->confirmed = true;
  co_await add_transaction_record(std::move(*current), held);
}

async::Task<bool> WalletTransactionStore::increment_sent(bytes32 id, std::string name, MempoolInclusionStatus status,
                                                         std::optional<Err> error, Writer* held) {
  std::optional<std::string> error_name;
  // The error is kept by name, as sent_to holds strings; no error stays nullopt rather than
  // becoming an empty name.
  if (error) error_name = std::string(err_name(*error));
  co_return co_await increment_sent_named(id, std::move(name), status, std::move(error_name), held);
}

async::Task<bool> WalletTransactionStore::increment_sent_named(bytes32 id, std::string name,
                                                               MempoolInclusionStatus status,
                                                               std::optional<std::string> error_name, Writer* held) {
  std::optional<TransactionRecord> record = co_await get_transaction_record(id, held);
  if (!record) co_return false;
  // Must be worked out before the answer is appended, or the peer would always be found and `sent`
  // would never grow. After an answer from A, one from B makes `sent` 2; a second one from A
  // leaves it at 2 but adds a third entry.
  const bool known_peer = std::any_of(record->sent_to.begin(), record->sent_to.end(),
                                      [&](const SentTo& s) { return std::get<0>(s) == name; });
  if (!known_peer) record->sent = uint32(record->sent.value() + 1);
  record->sent_to.emplace_back(std::move(name), uint8(static_cast<std::uint8_t>(status)), std::move(error_name));
  // Checked after the append, so that the newest answer is part of the record being judged.
  if (!record->is_valid()) {
    log().info("Marking tx={} as confirmed but failed, since it is not spendable due to errors", id);
    // Being confirmed takes the record out of get_all_unconfirmed and so out of get_not_sent.
    // Height 0 keeps it from being deleted by a rollback to height 0 or above.
    record->confirmed = true;
    record->confirmed_at_height = uint32(0);
  }
  co_await add_transaction_record(std::move(*record), held);
  co_return true;
}

// Starts from the record passed in, not from the stored row, so the caller's copy replaces
// whatever is there. Clearing `confirmed` makes it a candidate for get_not_sent again; its entry
// in tx_submitted_ is left as it was.
async::Task<void> WalletTransactionStore::tx_reorged(TransactionRecord record, Writer* held) {
  record.confirmed_at_height = uint32(0);
  record.confirmed = false;
  record.sent = uint32(0);
  record.sent_to.clear();
  co_await add_transaction_record(std::move(record), held);
}

async::Task<std::vector<TransactionRecord>> WalletTransactionStore::get_not_sent(bool include_accepted_txs,
                                                                                 Writer* held) {
  std::vector<TransactionRecord> unconfirmed = co_await get_all_unconfirmed(held);
  // Read once, so all windows opened by this call share the same start.
  const double now = clock_.unix_now();
  std::vector<TransactionRecord> out;
  for (TransactionRecord& record : unconfirmed) {
    if (include_accepted_txs) {
      // Sent again to peers that had taken it; their refusals stay on record.
      std::erase_if(record.sent_to, [](const SentTo& s) { return std::get<1>(s).value() != kFailed; });
      // Set to 1 whatever the number of refusals kept, so `sent` need not equal the number of
      // peers in sent_to after this.
      record.sent = uint32(1);
      co_await add_transaction_record(record, held);
      // Opens a new window even if the old one was used up, and counts this hand-out: up to four
      // plain calls may still return the record in it.
      tx_submitted_[record.name] = {now, 1};
      // The move comes last, because the write and the map key above still need the record.
      out.push_back(std::move(record));
      continue;
    }
    // There is no co_await between this lookup and the last use of `it`. A suspension here would
    // let another task insert into or clear the map and invalidate the iterator.
    auto it = tx_submitted_.find(record.name);
    // The window is fixed from its first hand-out, and the comparison is strict: one opened at
    // 1000 still counts at 1600 and is replaced only after that.
    if (it == tx_submitted_.end() || it->second.first < now - kResendWindowSeconds) {
      tx_submitted_[record.name] = {now, 1};
    } else if (it->second.second < kMaxSendsPerWindow) {
      // The count goes from 1 to 5, so the fifth hand-out still passes and the sixth is dropped.
      ++it->second.second;
    } else {
      // Only leaves the record out of this result; its row stays unconfirmed and is looked at
      // again on the next call.
      continue;
    }
    out.push_back(std::move(record));
  }
  co_return out;
}

async::Task<std::vector<TransactionRecord>> WalletTransactionStore::get_farming_rewards(const Scope* held) {
  // The brackets are needed because AND binds tighter than OR; without them, unconfirmed rewards
  // of the second type would match too.
  std::string where = " WHERE confirmed=1 AND (type=? OR type=?) ORDER BY rowid";
  SqlParams params{sql::integer(enum_value(TransactionType::FEE_REWARD)),
                   sql::integer(enum_value(TransactionType::COINBASE_REWARD))};
  std::vector<TransactionRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::vector<TransactionRecord>> WalletTransactionStore::get_all_unconfirmed(const Scope* held) {
  std::string where = " WHERE confirmed=0 ORDER BY rowid";
  SqlParams params;
  std::vector<TransactionRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::vector<TransactionRecord>> WalletTransactionStore::get_unconfirmed_for_wallet(std::uint32_t wallet_id,
                                                                                               const Scope* held) {
  std::string where = " WHERE confirmed=0 AND wallet_id=? ORDER BY rowid";
  SqlParams params{sql::integer(wallet_id)};
  std::vector<TransactionRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::vector<TransactionRecord>> WalletTransactionStore::get_all_transactions(const Scope* held) {
  std::string where = " ORDER BY rowid";
  SqlParams params;
  std::vector<TransactionRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::vector<TransactionRecord>> WalletTransactionStore::get_all_transactions_for_wallet(
    std::uint32_t wallet_id, std::optional<TransactionType> type, const Scope* held) {
  std::string where = " WHERE wallet_id=?";
  SqlParams params{sql::integer(wallet_id)};
  // The optional condition has to be added before the ORDER BY that follows, and its parameter
  // after the wallet id.
  if (type) {
    where += " AND type=?";
    params.push_back(sql::integer(enum_value(*type)));
  }
  where += " ORDER BY rowid";
  std::vector<TransactionRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::vector<TransactionRecord>> WalletTransactionStore::get_transaction_above(std::int64_t height,
                                                                                          const Scope* held) {
  // Strictly above. Reorged and given-up records sit at height 0, so they match only for a
  // negative height, which is why the parameter is signed.
  std::string where = " WHERE confirmed_at_height>? ORDER BY rowid";
  SqlParams params{sql::integer(height)};
  std::vector<TransactionRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::vector<TransactionRecord>> WalletTransactionStore::get_transactions_by_trade_id(bytes32 trade_id,
                                                                                                 const Scope* held) {
  // Records without a trade store NULL here, which equals nothing in SQL, so they are never
  // returned.
  std::string where = " WHERE trade_id=? ORDER BY rowid";
  SqlParams params{sql::raw(trade_id)};
  std::vector<TransactionRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::vector<TransactionRecord>> WalletTransactionStore::get_transactions_between(
    std::uint32_t wallet_id, std::uint32_t start, std::uint32_t end, std::optional<std::string> sort_key,
    bool reverse, Selection selection, const Scope* held) {
  const std::string key_name = sort_key.value_or(std::string(sort_key_name(SortKey::CONFIRMED_AT_HEIGHT)));
  const std::optional<SortKey> key = sort_key_from_name(key_name);
  // Tested before the range, so an unknown sort key throws even when the page would be empty.
  if (!key) throw ValueError("There is no known sort " + key_name);
  // Also guards the unsigned subtraction below: start 5 and end 3 would otherwise give a limit of
  // 4294967294.
  if (end <= start) co_return std::vector<TransactionRecord>{};

  auto [where, params] = selection_where(wallet_id, selection, true);
  // The ORDER BY text comes from the SortKey member, never from the caller.
  where += " " + (reverse ? descending(*key) : ascending(*key)) + ", rowid LIMIT ? OFFSET ?";
  // Limit first, then offset, as in the SQL text. Start 10 and end 25 bind 15 and 10 and return
  // positions 10 to 24. The closing rowid makes the order total, so records with equal sort values
  // do not shift between pages.
  params.push_back(sql::integer(end - start));
  params.push_back(sql::integer(start));
  std::vector<TransactionRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::int64_t> WalletTransactionStore::get_transaction_count_for_wallet(std::uint32_t wallet_id,
                                                                                   Selection selection,
                                                                                   const Scope* held) {
  auto [where, params] = selection_where(wallet_id, selection, false);
  // COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so the result of
  // fetch_one can be dereferenced.
  auto work = [sql = "SELECT COUNT(*) FROM transaction_record" + where,
               params = std::move(params)](SqliteConnection& c) { return c.fetch_one(sql, params)->get_int(0); };
  const std::int64_t count = co_await db::read(db_, held, std::move(work));
  co_return count;
}

async::Task<void> WalletTransactionStore::rollback_to_block(std::int64_t height, Writer* held) {
  // With the counts gone, every record still unconfirmed can be handed out again at once. This
  // happens before the delete is awaited, so tasks running meanwhile already see the empty map.
  tx_submitted_.clear();
  SqlParams params{sql::integer(height)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // Rows are removed, not turned back to unconfirmed. A record passed through tx_reorged
    // beforehand has height 0 and survives a rollback to 0 or above; one confirmed exactly at
    // `height` stays as well.
    c.execute("DELETE FROM transaction_record WHERE confirmed_at_height>?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletTransactionStore::delete_unconfirmed_transactions(std::uint32_t wallet_id, Writer* held) {
  SqlParams params{sql::integer(wallet_id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // Given-up records count as confirmed, so they are not removed here.
    c.execute("DELETE FROM transaction_record WHERE confirmed=0 AND wallet_id=?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

}  // namespace morv::wallet
