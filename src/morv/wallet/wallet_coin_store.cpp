/*
 * Stores wallet coins as rows of one SQLite table and turns them back into records. Each method
 * prepares its bound values first, then hands a lambda that owns them to db::write or db::read
 * along with the scope the caller holds. The record lookups all go through select, which appends a
 * condition text to one SELECT and converts the rows with row_to_record. The writers also call
 * forget_counts, which concerns only the totals that get_coin_records caches. The table must exist
 * before the other methods run, so a store is obtained through create.
 */
#include "morv/wallet/wallet_coin_store.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "morv/db/db_run.hpp"
#include "morv/wallet/wallet_db_sql.hpp"

namespace morv::wallet {
namespace {

// The insert in add_coin_record names no columns. The order here, followed by coin_type and
// metadata from kUpgrade, is therefore the order in which its twelve values must be bound.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS coin_record("
    "coin_name text PRIMARY KEY, confirmed_height bigint, spent_height bigint, spent int, coinbase int, "
    "puzzle_hash text, coin_parent text, amount blob, wallet_type int, wallet_id int)";

// Columns added after the first release of the table. A table that has the
// first has them all.
constexpr std::string_view kUpgrade[] = {
    "ALTER TABLE coin_record ADD COLUMN coin_type int DEFAULT 0",
    "ALTER TABLE coin_record ADD COLUMN metadata blob",
    "CREATE INDEX IF NOT EXISTS coin_record_coin_type on coin_record(coin_type)",
};

constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS coin_confirmed_height on coin_record(confirmed_height);"
    "CREATE INDEX IF NOT EXISTS coin_spent_height on coin_record(spent_height);"
    "CREATE INDEX IF NOT EXISTS coin_spent on coin_record(spent);"
    "CREATE INDEX IF NOT EXISTS coin_puzzlehash on coin_record(puzzle_hash);"
    "CREATE INDEX IF NOT EXISTS coin_record_wallet_type on coin_record(wallet_type);"
    "CREATE INDEX IF NOT EXISTS wallet_id on coin_record(wallet_id);"
    "CREATE INDEX IF NOT EXISTS coin_amount on coin_record(amount);";

// SQLite reports a duplicate column under its generic error code, so only the message text tells
// it from other failures of the same statement.
bool is_duplicate_column(const SqliteError& e) {
  return std::string_view(e.what()).find("duplicate column name") != std::string_view::npos;
}

std::vector<WalletCoinRecord> records_of(const std::vector<SqlRow>& rows) {
  std::vector<WalletCoinRecord> out;
  out.reserve(rows.size());
  for (const SqlRow& row : rows) out.push_back(WalletCoinStore::row_to_record(row));
  return out;
}

// The conditions of a coin query joined by AND, and the values they bind.
struct Conditions {
  // Placeholders are bound by position, so terms and params have to grow together and in the same
  // order: the first ? in the joined text takes the first value.
  std::vector<std::string> terms;
  SqlParams params;

  void add(std::string term, SqlValue value) {
    terms.push_back(std::move(term));
    params.push_back(std::move(value));
  }
  // column IN (...) for include, NOT IN for exclude; an empty include list
  // matches nothing, an empty exclude list everything.
  void add_list(std::string_view column, std::uint8_t mode, std::vector<SqlValue> values) {
    const auto filter_mode = enum_from_int<FilterMode>(mode);
    const char* op = filter_mode == FilterMode::include ? "IN" : "NOT IN";
    // The doubled braces come out of format as one pair. For coin_name and include the text is
    // "coin_name IN ({})", and with_placeholders gets it with the number of values. SQLite accepts
    // an empty list in both IN () and NOT IN ().
    terms.push_back(db::with_placeholders(fmt::format("{} {} ({{}})", column, op), values.size()));
    for (SqlValue& v : values) params.push_back(std::move(v));
  }
  // BETWEEN includes both ends: 10 to 20 matches heights 10 and 20. A start above the stop matches
  // nothing.
  void add_range(std::string_view column, SqlValue start, SqlValue stop) {
    terms.push_back(fmt::format("{} BETWEEN ? AND ?", column));
    params.push_back(std::move(start));
    params.push_back(std::move(stop));
  }
  // The text starts with a space because it is appended directly to a table name. Two terms give "
  // WHERE a = ? AND b = ?"; no terms give an empty string, and the statement then covers the whole
  // table.
  std::string where() const {
    if (terms.empty()) return "";
    std::string out = " WHERE ";
    for (std::size_t i = 0; i < terms.size(); ++i) out += (i == 0 ? "" : " AND ") + terms[i];
    return out;
  }
};

std::vector<SqlValue> hex_values(const std::vector<bytes32>& hashes) {
  std::vector<SqlValue> out;
  out.reserve(hashes.size());
  for (const bytes32& h : hashes) out.push_back(sql::hex(h));
  return out;
}

// The cache key of a count: the conditions and every value they bind.
bytes32 count_key(const std::string& where, const SqlParams& params) {
  ByteWriter w;
  // Writes the length before the bytes, so that neighbouring values can't run together. Without it
  // the texts "ab", "c" and "a", "bc" would feed the same bytes to the hash.
  const auto put = [&w](ByteSpan b) {
    write_uint32(w, static_cast<std::uint32_t>(b.size()));
    w.write(b);
  };
  put(ByteSpan(reinterpret_cast<const std::uint8_t*>(where.data()), where.size()));
  for (const SqlValue& v : params) {
    // The variant index keeps values of different types apart even when their bytes agree, such as
    // a text and a blob. A value that is none of the three types below adds its index alone.
    w.write_byte(static_cast<std::uint8_t>(v.index()));
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      put(uint64(static_cast<std::uint64_t>(*i)).to_bytes());
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      put(ByteSpan(reinterpret_cast<const std::uint8_t*>(t->data()), t->size()));
    } else if (const auto* b = std::get_if<Bytes>(&v)) {
      put(*b);
    }
  }
  return std_hash(ByteSpan(w.bytes()));
}

}  // namespace

async::Task<std::unique_ptr<WalletCoinStore>> WalletCoinStore::create(DBWrapper2& db) {
  auto work = [](SqliteConnection& c) {
    c.execute(kCreateTable);
    // On a table that already has coin_type the first ALTER throws and ends the loop, so the later
    // steps are skipped. A step appended to kUpgrade would thus never reach such a table. The
    // failed ALTER undoes only itself, and the transaction goes on to the indexes. Any other
    // SQLite error is passed on.
    try {
      for (std::string_view step : kUpgrade) c.execute(step);
    } catch (const SqliteError& e) {
      if (!is_duplicate_column(e)) throw;
    }
    c.execute_script(kIndexes);
  };
  // With no held writer the whole setup runs in one transaction, so coin_type and metadata are
  // added together or not at all. The shortcut in the loop above relies on that.
  co_await db::write(db, nullptr, std::move(work));
  co_return std::unique_ptr<WalletCoinStore>(new WalletCoinStore(db));
}

WalletCoinRecord WalletCoinStore::row_to_record(const SqlRow& row) {
  WalletCoinRecord r;
  // Columns are looked up by name, so their order in SELECT * doesn't matter here. The stored
  // coin_name is not read: the record's name() comes from the coin itself, even if the row was
  // added under another name.
  r.coin = Coin{sql::hash_from_hex(row["coin_parent"]), sql::hash_from_hex(row["puzzle_hash"]),
                sql::amount_from(row["amount"])};
  r.confirmed_block_height = sql::uint32_from(row["confirmed_height"]);
  r.spent_block_height = sql::uint32_from(row["spent_height"]);
  r.spent = row.get_int("spent") != 0;
  r.coinbase = row.get_int("coinbase") != 0;
  r.wallet_type = enum_from_int<WalletType>(row.get_int("wallet_type"));
  r.wallet_id = sql::uint32_from(row["wallet_id"]);
  r.coin_type = enum_from_int<CoinType>(row.get_int("coin_type"));
  if (!row.is_null("metadata")) r.metadata = VersionedBlob::from_bytes(row.get_blob("metadata"));
  return r;
}

void WalletCoinStore::forget_counts() {
  total_counts_ = LRUCache<bytes32, std::uint32_t>(kTotalCountCacheSize);
  ++writes_;
}

async::Task<void> WalletCoinStore::add_coin_record(WalletCoinRecord record, Writer* held) {
  // Taken before the record is moved. Inside the call below, the order in which the arguments are
  // evaluated isn't fixed, and name() could meet a moved-from record.
  const bytes32 name = record.name();
  co_await add_coin_record(std::move(record), name, held);
}

async::Task<void> WalletCoinStore::add_coin_record(WalletCoinRecord record, bytes32 name, Writer* held) {
  // The flag and the height say the same thing twice, and the queries use either one:
  // get_all_unspent_coins tests spent_height=0, count_small_unspent tests spent=0. A record marked
  // spent at height 0, or unspent at height 5, would be counted differently by the two.
  if (record.spent != (record.spent_block_height.value() != 0))
    throw std::logic_error(fmt::format("coin record {} is marked {} at spent height {}", name,
                                       record.spent ? "spent" : "unspent", record.spent_block_height));
  // Bound by position, in table order. A record without metadata binds an empty SqlValue at the
  // end, which row_to_record finds as null.
  SqlParams params{sql::hex(name),
                   sql::integer(record.confirmed_block_height.value()),
                   sql::integer(record.spent_block_height.value()),
                   sql::flag(record.spent),
                   sql::flag(record.coinbase),
                   sql::hex(record.coin.puzzle_hash),
                   sql::hex(record.coin.parent_coin_info),
                   sql::amount(record.coin.amount),
                   sql::integer(enum_value(record.wallet_type)),
                   sql::integer(record.wallet_id.value()),
                   sql::integer(enum_value(record.coin_type)),
                   record.metadata ? SqlValue(record.metadata->to_bytes()) : SqlValue()};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // Replacing deletes the old row and inserts a new one with a new rowid. A coin added again
    // therefore moves to the end of the insertion order that the queries sort by.
    c.execute("INSERT OR REPLACE INTO coin_record VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", params);
  };
  forget_counts();
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletCoinStore::delete_coin_record(bytes32 coin_id, Writer* held) {
  SqlParams params{sql::hex(coin_id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("DELETE FROM coin_record WHERE coin_name=?", params);
  };
  forget_counts();
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletCoinStore::set_spent(bytes32 coin_id, uint32 height, Writer* held) {
  SqlParams params{sql::integer(height.value()), sql::hex(coin_id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // An unknown coin id matches no row, and nothing here reports that to the caller.
    c.execute("UPDATE coin_record SET spent_height=?, spent=1 WHERE coin_name=?", params);
  };
  forget_counts();
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::vector<WalletCoinRecord>> WalletCoinStore::select(std::string where, SqlParams params,
                                                                   const Scope* held) {
  // The text goes into the statement as it is, so it must begin with a space and hold ? in place
  // of values. It may carry ORDER BY and LIMIT as well as conditions. Rows become records inside
  // the lambda, so a malformed row makes the whole read fail.
  auto work = [sql = "SELECT * FROM coin_record" + where, params = std::move(params)](SqliteConnection& c) {
    return records_of(c.fetch_all(sql, params));
  };
  std::vector<WalletCoinRecord> records = co_await db::read(db_, held, std::move(work));
  co_return records;
}

async::Task<std::optional<WalletCoinRecord>> WalletCoinStore::get_coin_record(bytes32 coin_id, const Scope* held) {
  SqlParams params{sql::hex(coin_id)};
  std::string where = " WHERE coin_name=?";
  std::vector<WalletCoinRecord> found = co_await select(std::move(where), std::move(params), held);
  // coin_name is the primary key, so there is at most one row to take.
  if (found.empty()) co_return std::nullopt;
  co_return std::move(found.front());
}

// Builds the conditions, then checks the order and the number of bound values before it touches
// the database. It reads the requested page and, if asked, the total number of matches. Criteria
// that are not set add no condition, so an empty query selects the whole table.
async::Task<GetCoinRecordsResult> WalletCoinStore::get_coin_records(GetCoinRecords query, const Scope* held) {
  Conditions c;
  if (query.wallet_id) c.add("wallet_id = ?", sql::integer(query.wallet_id->value()));
  if (query.wallet_type) c.add("wallet_type = ?", sql::integer(query.wallet_type->value()));
  if (query.coin_type) c.add("coin_type = ?", sql::integer(query.coin_type->value()));
  if (query.coin_id_filter)
    c.add_list("coin_name", query.coin_id_filter->mode.value(), hex_values(query.coin_id_filter->values));
  if (query.parent_coin_id_filter)
    c.add_list("coin_parent", query.parent_coin_id_filter->mode.value(),
               hex_values(query.parent_coin_id_filter->values));
  if (query.puzzle_hash_filter)
    c.add_list("puzzle_hash", query.puzzle_hash_filter->mode.value(), hex_values(query.puzzle_hash_filter->values));
  for (auto [column, range] : {std::pair{"confirmed_height", &query.confirmed_range},
                               std::pair{"spent_height", &query.spent_range}}) {
    // A range equal to a default-constructed one counts as no filter, just like a missing range.
    if (*range && **range != UInt32Range{})
      c.add_range(column, sql::integer((*range)->start.value()), sql::integer((*range)->stop.value()));
  }
  if (query.amount_filter) {
    std::vector<SqlValue> amounts;
    // Amounts must be encoded as they are stored. A plain integer never equals a blob in SQLite,
    // so it would match no row.
    for (const uint64& a : query.amount_filter->values) amounts.push_back(sql::amount(a));
    c.add_list("amount", query.amount_filter->mode.value(), std::move(amounts));
  }
  if (query.amount_range && *query.amount_range != UInt64Range{})
    c.add_range("amount", sql::amount(query.amount_range->start), sql::amount(query.amount_range->stop));

  const auto order = enum_from_int<CoinRecordOrder>(query.order.value());
  // An offset of 0 with the largest limit asks for everything, so the LIMIT clause is left out. If
  // either differs, both values are bound.
  const bool paged = query.offset.value() > 0 || query.limit.value() < std::numeric_limits<std::uint32_t>::max();
  // One wallet id, three coin ids, one confirmed range and a limit bind 1 + 3 + 2 + 2 = 8 values.
  const std::size_t bound = c.params.size() + (paged ? 2 : 0);
  if (bound > static_cast<std::size_t>(SQLITE_MAX_VARIABLE_NUMBER))
    throw ValueError(fmt::format("the coin query binds {} values, more than the limit of {}", bound,
                                 SQLITE_MAX_VARIABLE_NUMBER));

  const std::string where = c.where();
  // Many coins can share a height. The rowid fixes their order, so that consecutive pages neither
  // repeat nor skip a coin while the table is unchanged. It stays ascending even when the height
  // is descending.
  std::string order_by = fmt::format(" ORDER BY {} {}, rowid", order == CoinRecordOrder::confirmed_height
                                                                   ? "confirmed_height"
                                                                   : "spent_height",
                                     query.reverse ? "DESC" : "ASC");
  // A copy, because the count below needs the conditions' values without the limit and offset.
  SqlParams page_params = c.params;
  if (paged) {
    order_by += " LIMIT ? OFFSET ?";
    page_params.push_back(sql::integer(query.limit.value()));
    page_params.push_back(sql::integer(query.offset.value()));
  }

  std::string statement = where + order_by;
  std::vector<WalletCoinRecord> records = co_await select(std::move(statement), std::move(page_params), held);
  GetCoinRecordsResult result;
  result.records = std::move(records);
  for (const WalletCoinRecord& r : result.records) result.coin_id_to_record.emplace(r.name(), r);

  if (query.include_total_count) {
    // The key leaves out order, limit and offset, so all pages of one query share a count. With
    // 250 matches and a limit of 50, records holds 50 and total_count is 250.
    const bytes32 key = count_key(where, c.params);
    if (std::optional<std::uint32_t> cached = total_counts_.get(key)) {
      result.total_count = uint32(*cached);
    } else {
      const std::uint64_t writes_before = writes_;
      auto work = [sql = "SELECT COUNT(*) FROM coin_record" + where, params = c.params](SqliteConnection& conn) {
        // COUNT(*) yields one row even when nothing matches, so the result can be dereferenced
        // without a check.
        return conn.fetch_one(sql, params)->get_int(0);
      };
      const std::int64_t count = co_await db::read(db_, held, std::move(work));
      // Throws for a count beyond the uint32 range instead of cutting it off.
      result.total_count = sql::uint32_from(count);
      // A count read through the caller's transaction may yet be rolled
      // back, and one that raced a write may be stale: neither is kept.
      if (held == nullptr && writes_ == writes_before)
        total_counts_.put(key, result.total_count->value());
    }
  }
  co_return result;
}

async::Task<std::vector<WalletCoinRecord>> WalletCoinStore::get_coin_records_between(std::uint32_t wallet_id,
                                                                                     std::uint32_t start,
                                                                                     std::uint32_t end, bool reverse,
                                                                                     CoinType coin_type,
                                                                                     const Scope* held) {
  // Also guards the unsigned subtraction below: start 10 and end 4 would wrap to a limit of
  // 4294967290.
  if (end <= start) co_return std::vector<WalletCoinRecord>{};
  // Positions become a limit and an offset: start 20 and end 50 bind LIMIT 30 OFFSET 20, which
  // returns positions 20 to 49.
  SqlParams params{sql::integer(wallet_id), sql::integer(enum_value(coin_type)), sql::integer(end - start),
                   sql::integer(start)};
  std::string where = fmt::format(" WHERE wallet_id=? AND coin_type=? ORDER BY confirmed_height {}, rowid "
                                  "LIMIT ? OFFSET ?",
                                  reverse ? "DESC" : "ASC");
  std::vector<WalletCoinRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::optional<uint32>> WalletCoinStore::get_first_coin_height(const Scope* held) {
  auto work = [](SqliteConnection& c) { return c.fetch_one("SELECT MIN(confirmed_height) FROM coin_record"); };
  std::optional<SqlRow> row = co_await db::read(db_, held, std::move(work));
  // MIN over an empty table still returns a row, holding null. The null check is what reports a
  // table without coins.
  if (!row || row->is_null(0)) co_return std::nullopt;
  co_return sql::uint32_from((*row)[0]);
}

async::Task<std::vector<WalletCoinRecord>> WalletCoinStore::get_unspent_coins_for_wallet(std::uint32_t wallet_id,
                                                                                         CoinType coin_type,
                                                                                         const Scope* held) {
  SqlParams params{sql::integer(wallet_id), sql::integer(enum_value(coin_type))};
  std::string where = " WHERE wallet_id=? AND spent_height=0 AND coin_type=? ORDER BY rowid";
  std::vector<WalletCoinRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::vector<WalletCoinRecord>> WalletCoinStore::get_all_unspent_coins(CoinType coin_type,
                                                                                  const Scope* held) {
  SqlParams params{sql::integer(enum_value(coin_type))};
  std::string where = " WHERE spent_height=0 AND coin_type=? ORDER BY rowid";
  std::vector<WalletCoinRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::int64_t> WalletCoinStore::count_small_unspent(uint64 cutoff, CoinType coin_type,
                                                               const Scope* held) {
  // The cutoff is bound as a blob, and blobs compare byte by byte from the front. With a cutoff of
  // 256 (ending 01 00) a coin of 255 (ending 00 ff) is counted and one of 256 is not.
  SqlParams params{sql::integer(enum_value(coin_type)), sql::amount(cutoff)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    return c.fetch_one("SELECT COUNT(*) FROM coin_record WHERE coin_type=? AND amount<? AND spent=0", params)
        ->get_int(0);
  };
  const std::int64_t count = co_await db::read(db_, held, std::move(work));
  co_return count;
}

async::Task<std::vector<WalletCoinRecord>> WalletCoinStore::get_coin_records_by_puzzle_hash(bytes32 puzzle_hash,
                                                                                            const Scope* held) {
  SqlParams params{sql::hex(puzzle_hash)};
  // Neither spent state, coin kind nor wallet is filtered, so the caller gets spent coins too.
  std::string where = " WHERE puzzle_hash=? ORDER BY rowid";
  std::vector<WalletCoinRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<std::vector<WalletCoinRecord>> WalletCoinStore::get_coin_records_by_parent_id(bytes32 parent_id,
                                                                                          const Scope* held) {
  SqlParams params{sql::hex(parent_id)};
  std::string where = " WHERE coin_parent=? ORDER BY rowid";
  std::vector<WalletCoinRecord> records = co_await select(std::move(where), std::move(params), held);
  co_return records;
}

async::Task<void> WalletCoinStore::rollback_to_block(std::int64_t height, Writer* held) {
  SqlParams params{sql::integer(height)};
  // Both statements run in one write. For height 100, a coin confirmed at 101 is deleted, one
  // confirmed at 90 and spent at 105 becomes unspent, and one spent at 100 stays spent. The update
  // resets height and flag together, as add_coin_record demands that they agree.
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("DELETE FROM coin_record WHERE confirmed_height>?", params);
    c.execute("UPDATE coin_record SET spent_height=0, spent=0 WHERE spent_height>?", params);
  };
  forget_counts();
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletCoinStore::delete_wallet(std::uint32_t wallet_id, Writer* held) {
  SqlParams params{sql::integer(wallet_id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // Removes the wallet's rows whatever their kind or spent state.
    c.execute("DELETE FROM coin_record WHERE wallet_id=?", params);
  };
  forget_counts();
  co_await db::write(db_, held, std::move(work));
}

}  // namespace morv::wallet
