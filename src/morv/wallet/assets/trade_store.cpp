/*
 * Keeps each trade in SQLite as a whole record blob, with some of its fields mirrored in columns
 * and its coins in a second table. Queries filter and sort on the columns, but methods that return
 * trades decode the blob, so both are written together in add_trade_record, which set_status also
 * goes through. Trade ids are lower-case hex text in trade_records but raw bytes in the coin
 * table, so statements that link the two convert with lower(hex(...)). The SQL runs in closures
 * handed to db::read or db::write. A store comes from create, which first prepares the tables the
 * other methods rely on.
 */
#include "morv/wallet/assets/trade_store.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "morv/db/db_run.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::wallet {

using trading::TradeRecord;
using trading::TradeStatus;

namespace {

// Integers are bound as signed 64-bit values; any uint32, up to 4294967295, fits without loss.
std::int64_t as_int(std::uint32_t v) { return static_cast<std::int64_t>(v); }

TradeRecord record_from_blob(const Bytes& blob) { return TradeRecord::from_bytes(blob); }

// The query must select the record blob as its first column. The result keeps the row order, and
// no rows give an empty vector.
std::vector<TradeRecord> records_from_rows(const std::vector<SqlRow>& rows) {
  std::vector<TradeRecord> out;
  out.reserve(rows.size());
  for (const SqlRow& row : rows) out.push_back(record_from_blob(row.get_blob(0)));
  return out;
}

bool has_column(SqliteConnection& c, std::string_view table, std::string_view column) {
  for (const SqlRow& row : c.fetch_all(fmt::format("PRAGMA table_info({})", table))) {
    if (row.get_text(1) == column) return true;
  }
  return false;
}

// Uses the steady clock, so a change of the system time during a migration cannot distort the
// logged duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the coin rows of one trade: exactly its coins of interest.
void replace_coin_rows(SqliteConnection& c, const TradeRecord& record) {
  const Bytes trade_id(record.trade_id.begin(), record.trade_id.end());
  // Old rows go first, so storing a trade again neither doubles its coins nor keeps ones it no
  // longer lists. A record without coins ends up with no rows.
  c.execute("DELETE FROM coin_of_interest_to_trade_record WHERE trade_id=?", SqlParams{trade_id});
  for (const Coin& coin : record.coins_of_interest) {
    const bytes32 coin_id = coin.name();
    c.execute("INSERT INTO coin_of_interest_to_trade_record (coin_id, trade_id) VALUES(?, ?)",
              SqlParams{Bytes(coin_id.begin(), coin_id.end()), trade_id});
  }
}

// The ORDER BY clause of a sort key. Only these fixed texts ever reach the
// SQL; the caller's key only selects among them.
std::string order_by(const std::optional<std::string>& sort_key, bool reverse) {
  const std::string key = sort_key.value_or("CONFIRMED_AT_HEIGHT");
  // `asc` and `desc` swap together, so `reverse` flips each term of the clause. By default, trades
  // confirmed at 100, 120 and 120 come out as the two at 120, lower trade_id first, then the one
  // at 100. The trade_id term settles ties, which keeps LIMIT/OFFSET pages from overlapping while
  // the data is unchanged.
  const char* asc = reverse ? "DESC" : "ASC";
  const char* desc = reverse ? "ASC" : "DESC";
  if (key == "CONFIRMED_AT_HEIGHT") return fmt::format("ORDER BY confirmed_at_index {}, trade_id {}", desc, asc);
  // Within each status group the latest created_at_time comes first, then the higher
  // confirmed_at_index, then the lower trade_id.
  if (key == "RELEVANCE") {
    // Pending statuses (0, 1, 2) first; reversed, finished ones first.
    return fmt::format(
        "ORDER BY CASE WHEN status IN (0, 1, 2) THEN 0 ELSE 1 END {0}, created_at_time {1}, "
        "confirmed_at_index {1}, trade_id {0}",
        asc, desc);
  }
  throw ValueError("No known sort " + key);
}

}  // namespace

async::Task<std::unique_ptr<TradeStore>> TradeStore::create(DBWrapper2& db, std::string logger_name) {
  std::unique_ptr<TradeStore> self(new TradeStore(db, logger_name));
  // The closure logs through a raw pointer, which stays valid because `self` is held by this
  // coroutine until the write has finished.
  const Logger* log = &self->log_;
  auto work = [log](SqliteConnection& c) {
    c.execute(
        "CREATE TABLE IF NOT EXISTS trade_records(trade_record blob, trade_id text PRIMARY KEY, status int, "
        "confirmed_at_index int, created_at_time bigint, sent int, is_my_offer tinyint, offer_name blob)");
    // Databases from before these columns get them added and filled below.
    const bool add_is_my_offer = !has_column(c, "trade_records", "is_my_offer");
    // The flag is taken before the column is added; asked afterwards, has_column would be true and
    // the fill step below would be skipped. A table created just above already has the column, so
    // a new database skips both.
    if (add_is_my_offer) c.execute("ALTER TABLE trade_records ADD COLUMN is_my_offer tinyint");
    const bool add_offer_name = !has_column(c, "trade_records", "offer_name");
    if (add_offer_name) c.execute("ALTER TABLE trade_records ADD COLUMN offer_name blob");

    c.execute("CREATE TABLE IF NOT EXISTS coin_of_interest_to_trade_record(trade_id blob, coin_id blob)");
    c.execute(
        "CREATE INDEX IF NOT EXISTS coin_to_trade_record_index on coin_of_interest_to_trade_record(trade_id)");
    c.execute("CREATE INDEX IF NOT EXISTS trade_confirmed_index on trade_records(confirmed_at_index)");
    c.execute("CREATE INDEX IF NOT EXISTS trade_status on trade_records(status)");
    c.execute("CREATE INDEX IF NOT EXISTS trade_id on trade_records(trade_id)");
    // This index names offer_name, so it has to come after the ALTER TABLE that adds the column to
    // older tables.
    c.execute("CREATE INDEX IF NOT EXISTS trade_offer_name on trade_records(offer_name)");

    const bool has_trades = c.fetch_one("SELECT 1 FROM trade_records LIMIT 1").has_value();
    const bool has_coin_rows = c.fetch_one("SELECT 1 FROM coin_of_interest_to_trade_record LIMIT 1").has_value();
    // Trades beside an empty coin table mean the lookup rows still have to be built from the
    // blobs. A single coin row is enough to skip this. If no trade lists a coin, the table stays
    // empty and the pass repeats at the next start with the same result.
    if (has_trades && !has_coin_rows) {
      log->info("Beginning migration of coin_of_interest_to_trade_record lookup table");
      const auto start = std::chrono::steady_clock::now();
      std::size_t count = 0;
      try {
        for (const SqlRow& row : c.fetch_all("SELECT trade_record FROM trade_records")) {
          replace_coin_rows(c, record_from_blob(row.get_blob(0)));
          ++count;
        }
      } catch (const std::exception& e) {
        log->error("Failed to migrate coin_of_interest lookup table for trade_records: {}", e.what());
        // The exception has to leave the closure. If it were swallowed, a partly filled coin table
        // could be kept, and the next start would take its rows as a sign that the migration was
        // done.
        throw;
      }
      log->info("coin_of_interest lookup table for trade_records migrated: {} records in {:.3f} seconds", count,
                seconds_since(start));
    }
    // Older rows hold NULL in the new column, which matches neither is_my_offer=0 nor
    // is_my_offer=1. Unfilled trades would drop out of both offer counts and out of pages that
    // exclude one kind, so the value is taken from each decoded record.
    if (add_is_my_offer) {
      log->info("Beginning migration of is_my_offer property in trade_records");
      const auto start = std::chrono::steady_clock::now();
      std::size_t count = 0;
      try {
        for (const SqlRow& row : c.fetch_all("SELECT trade_record, trade_id FROM trade_records")) {
          const TradeRecord record = record_from_blob(row.get_blob(0));
          c.execute("UPDATE trade_records SET is_my_offer=? WHERE trade_id=?",
                    SqlParams{std::int64_t{record.is_my_offer ? 1 : 0}, row.get_text(1)});
          ++count;
        }
      } catch (const std::exception& e) {
        log->error("Failed to migrate is_my_offer property in trade_records: {}", e.what());
        // Here too the error must get out: the column would otherwise exist at the next start, and
        // the remaining NULLs would not be filled.
        throw;
      }
      log->info("is_my_offer property in trade_records migrated: {} records in {:.3f} seconds", count,
                seconds_since(start));
    }
  };
  co_await db::write(db, nullptr, std::move(work));
  co_return self;
}

async::Task<void> TradeStore::add_trade_record(TradeRecord record, bytes32 offer_name, Writer* held) {
  auto work = [record = std::move(record), offer_name](SqliteConnection& c) {
    const Bytes name(offer_name.begin(), offer_name.end());
    const std::string trade_id = record.trade_id.to_string();
    // `trade_id<>?` lets a trade be stored again under its own offer name while refusing that name
    // to a different trade.
    if (c.fetch_one("SELECT 1 FROM trade_records WHERE offer_name=? AND trade_id<>?", SqlParams{name, trade_id})) {
      throw ValueError("Trade for this offer already exists.");
    }
    // A replaced row is deleted and inserted anew, so a column left out of this list would become
    // NULL instead of keeping its old value. The new row also gets a new rowid, which moves an
    // updated trade to the end of the order get_trades_by_coin_id returns.
    c.execute(
        "INSERT OR REPLACE INTO trade_records (trade_record, trade_id, status, confirmed_at_index, "
        "created_at_time, sent, offer_name, is_my_offer) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
        SqlParams{record.to_bytes(), trade_id, as_int(record.status.value()),
                  as_int(record.confirmed_at_index.value()),
                  static_cast<std::int64_t>(record.created_at_time.value()), as_int(record.sent.value()), name,
                  std::int64_t{record.is_my_offer ? 1 : 0}});
    replace_coin_rows(c, record);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> TradeStore::set_status(bytes32 trade_id, TradeStatus status, std::optional<bytes32> offer_name,
                                         std::uint32_t index, Writer* held) {
  // The whole record is loaded because the status lives in the blob as well as in the column;
  // updating the column alone would leave the two in disagreement. `held` goes to both the read
  // and the write.
  const std::optional<TradeRecord> current = co_await get_trade_record(trade_id, held);
  if (!current) co_return;
  // The chosen name passes the duplicate check again in add_trade_record, so a given `offer_name`
  // that another trade already has ends in its ValueError.
  const bytes32 name = offer_name ? *offer_name : current->offer_name();
  TradeRecord updated = current->with_status(status, index);
  co_await add_trade_record(std::move(updated), name, held);
}

async::Task<TradeCounts> TradeStore::get_trades_count(const Scope* held) {
  auto work = [](SqliteConnection& c) {
    const std::optional<SqlRow> row = c.fetch_one(
        "SELECT COUNT(*), SUM(CASE WHEN is_my_offer=1 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN is_my_offer=0 THEN 1 ELSE 0 END) FROM trade_records");
    TradeCounts counts;
    if (!row) return counts;
    counts.total = row->get_int(0);
    // SUM over an empty table is NULL, not 0, hence the null checks. Five trades of which three
    // are our offers give 5, 3 and 2.
    counts.my_offers = row->is_null(1) ? 0 : row->get_int(1);
    counts.taken_offers = row->is_null(2) ? 0 : row->get_int(2);
    return counts;
  };
  co_return co_await db::read(db_, held, std::move(work));
}

async::Task<std::optional<TradeRecord>> TradeStore::get_trade_record(bytes32 trade_id, const Scope* held) {
  auto work = [trade_id](SqliteConnection& c) -> std::optional<TradeRecord> {
    // The id is bound as text because the column holds text; in SQLite a blob never equals a text
    // value.
    const std::optional<SqlRow> row =
        c.fetch_one("SELECT trade_record FROM trade_records WHERE trade_id=?", SqlParams{trade_id.to_string()});
    if (!row) return std::nullopt;
    return record_from_blob(row->get_blob(0));
  };
  co_return co_await db::read(db_, held, std::move(work));
}

async::Task<std::vector<TradeRecord>> TradeStore::get_trade_record_with_status(TradeStatus status,
                                                                               const Scope* held) {
  auto work = [status](SqliteConnection& c) {
    return records_from_rows(c.fetch_all("SELECT trade_record FROM trade_records WHERE status=?",
                                         SqlParams{static_cast<std::int64_t>(status)}));
  };
  co_return co_await db::read(db_, held, std::move(work));
}

async::Task<std::vector<bytes32>> TradeStore::get_coin_ids_of_interest_with_trade_statuses(
    std::vector<TradeStatus> statuses, const Scope* held) {
  // Without statuses there would be no placeholder to fill, and no trade could match anyway.
  if (statuses.empty()) co_return std::vector<bytes32>{};
  auto work = [statuses = std::move(statuses)](SqliteConnection& c) {
    SqlParams params;
    for (TradeStatus s : statuses) params.emplace_back(static_cast<std::int64_t>(s));
    // DISTINCT is needed because several trades can list the same coin. The number of placeholders
    // must equal the number of parameters pushed above, one per status.
    const std::string sql = db::with_placeholders(
        "SELECT DISTINCT coin_id FROM coin_of_interest_to_trade_record INNER JOIN trade_records ON "
        "lower(hex(coin_of_interest_to_trade_record.trade_id)) = trade_records.trade_id WHERE "
        "trade_records.status IN ({})",
        statuses.size());
    std::vector<bytes32> out;
    for (const SqlRow& row : c.fetch_all(sql, params)) out.push_back(bytes32(row.get_blob(0)));
    return out;
  };
  co_return co_await db::read(db_, held, std::move(work));
}

async::Task<std::vector<TradeRecord>> TradeStore::get_all_trades(const Scope* held) {
  auto work = [](SqliteConnection& c) {
    return records_from_rows(c.fetch_all("SELECT trade_record FROM trade_records"));
  };
  co_return co_await db::read(db_, held, std::move(work));
}

async::Task<std::vector<TradeRecord>> TradeStore::get_trades_by_coin_id(bytes32 coin_id, const Scope* held) {
  auto work = [coin_id](SqliteConnection& c) {
    // The IN subquery returns a trade once even if its coin rows name the coin twice, which a join
    // would not.
    return records_from_rows(c.fetch_all(
        "SELECT trade_record FROM trade_records WHERE trade_id IN (SELECT lower(hex(trade_id)) FROM "
        "coin_of_interest_to_trade_record WHERE coin_id=?) ORDER BY rowid",
        SqlParams{Bytes(coin_id.begin(), coin_id.end())}));
  };
  co_return co_await db::read(db_, held, std::move(work));
}

async::Task<std::vector<TradeRecord>> TradeStore::get_trades_between(TradeQuery query, const Scope* held) {
  if (query.start < 0) throw ValueError("start must be >= 0");
  // SQLite reads a negative LIMIT as no limit, so without this check a start of 30 and an end of
  // 10 would return all rows after the first 30.
  if (query.start > query.end) throw ValueError("start must be less than or equal to end");
  // Excluding both kinds leaves nothing to select. This return comes before order_by, so an
  // unknown sort key is not reported here.
  if (query.exclude_my_offers && query.exclude_taken_offers) co_return std::vector<TradeRecord>{};
  std::string where;
  auto add = [&where](std::string_view condition) {
    where += where.empty() ? "WHERE " : " AND ";
    where += condition;
  };
  // With include_completed off and exclude_my_offers on, the text becomes "WHERE status IN (0, 1,
  // 2) AND is_my_offer=0"; with no condition it stays empty.
  if (!query.include_completed) add("status IN (0, 1, 2)");
  if (query.exclude_my_offers) add("is_my_offer=0");
  if (query.exclude_taken_offers) add("is_my_offer=1");
  const std::string sql = fmt::format("SELECT trade_record FROM trade_records {} {} LIMIT ? OFFSET ?", where,
                                      order_by(query.sort_key, query.reverse));
  // The range includes start and excludes end: 10 to 30 gives LIMIT 20 OFFSET 10, and equal bounds
  // give no rows. The order must follow the two question marks.
  SqlParams params{query.end - query.start, query.start};
  auto work = [sql, params = std::move(params)](SqliteConnection& c) {
    return records_from_rows(c.fetch_all(sql, params));
  };
  co_return co_await db::read(db_, held, std::move(work));
}

}  // namespace morv::wallet
