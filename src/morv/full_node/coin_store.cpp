/*
 * Keeps one row per coin in the coin_record table and turns rows into coin records and coin
 * states. new_block inserts the coins a block creates and marks those it spends; rollback_to_block
 * undoes both above a height. SQL and bound values are packed into a closure that chain_db::read
 * or chain_db::write runs, with the caller's scope or transaction passed on as `held`. Spent
 * height 0 stands for unspent in queries and updates alike. Lists of coins by creation height are
 * also cached in memory: new_block drops the list of its own height, rollback_to_block drops them
 * all.
 */
#include "morv/full_node/coin_store.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <fmt/core.h>

#include "morv/full_node/chain_db_sql.hpp"
#include "morv/util/log.hpp"

namespace morv {

// The values index kRecordsIn and kStatesIn, so their order must match both arrays. kStatesIn has
// no entry for coin_parent, so states_in may be given only the first two.
enum class CoinStore::ListColumn : int { puzzle_hash, coin_name, coin_parent };

namespace {

using chain_db::hash_value;
using chain_db::hash_values;
using chain_db::Statement;

const Logger& log() {
  static const Logger logger("morv.full_node.coin_store");
  return logger;
}

// Version 1 has a `spent` column next to spent_index, version 2 has spent_index alone. The primary
// key on coin_name makes SQLite create the index sqlite_autoindex_coin_record_1, which statements
// below name in INDEXED BY, so the key and the table name cannot change without them.
constexpr Statement kCreate{
    "CREATE TABLE IF NOT EXISTS coin_record(coin_name text PRIMARY KEY, confirmed_index bigint, "
    "spent_index bigint, spent int, coinbase int, puzzle_hash text, coin_parent text, amount blob, "
    "timestamp bigint);",
    "CREATE TABLE IF NOT EXISTS coin_record(coin_name blob PRIMARY KEY, confirmed_index bigint, "
    "spent_index bigint, coinbase int, puzzle_hash blob, coin_parent blob, amount blob, timestamp bigint);"};
// The same in both versions.
constexpr std::string_view kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS coin_confirmed_index ON coin_record(confirmed_index);"
    "CREATE INDEX IF NOT EXISTS coin_spent_index ON coin_record(spent_index);"
    "CREATE INDEX IF NOT EXISTS coin_puzzle_hash ON coin_record(puzzle_hash);"
    "CREATE INDEX IF NOT EXISTS coin_parent_index ON coin_record(coin_parent);";

// Values go in by column position, so they must follow the column order of kCreate. The literal
// zeros are spent_index and, in version 1, `spent`: a new coin starts unspent. Both forms
// therefore take the same seven parameters, which insert_params supplies.
constexpr Statement kInsert{"INSERT INTO coin_record VALUES(?, ?, 0, 0, ?, ?, ?, ?, ?)",
                            "INSERT INTO coin_record VALUES(?, ?, 0, ?, ?, ?, ?, ?)"};
// The height first, then the list.
constexpr Statement kSpend{
    "UPDATE coin_record INDEXED BY sqlite_autoindex_coin_record_1 SET spent_index=?, spent=1 "
    "WHERE spent_index=0 AND coin_name IN ({})",
    "UPDATE coin_record INDEXED BY sqlite_autoindex_coin_record_1 SET spent_index=? "
    "WHERE spent_index=0 AND coin_name IN ({})"};
// The two forms differ only in clearing the `spent` column that version 2 lacks.
constexpr Statement kUnspendAbove{
    "UPDATE coin_record INDEXED BY coin_spent_index SET spent_index=0, spent=0 WHERE spent_index>?",
    "UPDATE coin_record INDEXED BY coin_spent_index SET spent_index=0 WHERE spent_index>?"};

// Every read selects these columns, in this order (see record_from).
#define MORV_COIN_COLUMNS "confirmed_index, spent_index, coinbase, puzzle_hash, coin_parent, amount, timestamp"
// The selected columns exist in both versions, so the reads need one form each; only the encoding
// of the bound hashes differs. INDEXED BY makes SQLite reject the statement when the index cannot
// be used, instead of quietly scanning the whole table.
constexpr std::string_view kByName =
    "SELECT " MORV_COIN_COLUMNS " FROM coin_record INDEXED BY sqlite_autoindex_coin_record_1 WHERE coin_name=?";
constexpr std::string_view kByNames =
    "SELECT " MORV_COIN_COLUMNS " FROM coin_record INDEXED BY sqlite_autoindex_coin_record_1 WHERE coin_name IN ({})";
constexpr std::string_view kAddedAt = "SELECT " MORV_COIN_COLUMNS " FROM coin_record WHERE confirmed_index=?";
constexpr std::string_view kRemovedAt =
    "SELECT " MORV_COIN_COLUMNS " FROM coin_record INDEXED BY coin_spent_index WHERE spent_index=?";
constexpr std::string_view kAll = "SELECT " MORV_COIN_COLUMNS " FROM coin_record";
constexpr std::string_view kUnspent = "SELECT " MORV_COIN_COLUMNS " FROM coin_record WHERE spent_index=0";
constexpr std::string_view kCreatedAbove = "SELECT " MORV_COIN_COLUMNS " FROM coin_record WHERE confirmed_index>?";
constexpr std::string_view kSpentAbove =
    "SELECT " MORV_COIN_COLUMNS " FROM coin_record INDEXED BY coin_spent_index WHERE spent_index>?";
// "{}" is the list; then the start and end heights.
constexpr std::string_view kRecordsIn[] = {
    "SELECT " MORV_COIN_COLUMNS " FROM coin_record INDEXED BY coin_puzzle_hash "
    "WHERE puzzle_hash IN ({}) AND confirmed_index>=? AND confirmed_index<?",
    "SELECT " MORV_COIN_COLUMNS " FROM coin_record INDEXED BY sqlite_autoindex_coin_record_1 "
    "WHERE coin_name IN ({}) AND confirmed_index>=? AND confirmed_index<?",
    "SELECT " MORV_COIN_COLUMNS " FROM coin_record "
    "WHERE coin_parent IN ({}) AND confirmed_index>=? AND confirmed_index<?"};
// "{}" is the list; then the minimum height twice; the limit is appended.
constexpr std::string_view kStatesIn[] = {
    "SELECT " MORV_COIN_COLUMNS " FROM coin_record INDEXED BY coin_puzzle_hash "
    "WHERE puzzle_hash IN ({}) AND (confirmed_index>=? OR spent_index>=?)",
    "SELECT " MORV_COIN_COLUMNS " FROM coin_record INDEXED BY sqlite_autoindex_coin_record_1 "
    "WHERE coin_name IN ({}) AND (confirmed_index>=? OR spent_index>=?)"};
#undef MORV_COIN_COLUMNS
// Appended to a kRecordsIn or kStatesIn statement. It narrows the whole condition because the OR
// in kStatesIn stands in parentheses, and it binds no parameter, so the positions of the others do
// not move.
constexpr std::string_view kUnspentOnly = " AND spent_index=0";

constexpr std::string_view kDeleteAbove = "DELETE FROM coin_record WHERE confirmed_index>?";
constexpr std::string_view kCountUnspent = "SELECT count(*) FROM coin_record WHERE spent_index=0";

// Eight bytes, most significant first. For 258 the loop writes 2 to out[7], shifts, writes 1 to
// out[6] and zeros to the rest. A blob holds the full unsigned range, which SQLite's signed 64-bit
// integer would not.
Bytes amount_bytes(std::uint64_t amount) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, amount >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(amount);
  return out;
}

// The inverse of amount_bytes: each byte shifts the earlier ones up, so a trailing 1, 2 gives 1 <<
// 8 | 2 = 258. A NULL column arrives as an empty span and fails the length check.
std::uint64_t amount_from(const SqlValue& value) {
  const ByteSpan b = chain_db::blob_of(value);
  if (b.size() != 8) throw std::runtime_error("coin store holds a malformed amount");
  std::uint64_t out = 0;
  for (std::uint8_t byte : b) out = out << 8 | byte;
  return out;
}

// The row positions are those of MORV_COIN_COLUMNS. The coin takes its parent (4) before its
// puzzle hash (3), the reverse of the column order; both have the same type, so the compiler would
// not notice a swap.
CoinRecord record_from(const SqlRow& row) {
  Coin coin{chain_db::hash_from(row[4]), chain_db::hash_from(row[3]), amount_from(row[5])};
  return CoinRecord{coin, uint32(row.get_int(0)), uint32(row.get_int(1)), row.get_int(2) != 0,
                    uint64(row.get_int(6))};
}

std::vector<CoinRecord> records_from(const std::vector<SqlRow>& rows) {
  std::vector<CoinRecord> out;
  out.reserve(rows.size());
  for (const SqlRow& row : rows) out.push_back(record_from(row));
  return out;
}

// The state as the row has it: created height always the confirmed height.
CoinState state_from(const SqlRow& row) {
  const CoinRecord r = record_from(row);
  CoinState state{.coin = r.coin, .spent_height = std::nullopt, .created_height = r.confirmed_block_index};
  // An unspent coin keeps an empty spent height, so the 0 in its row is not handed on as if it
  // were a height.
  if (r.spent()) state.spent_height = r.spent_block_index;
  return state;
}

// The order must match the placeholders of kInsert. Only the three hashes depend on the version.
SqlParams insert_params(int version, const CoinRecord& r) {
  const Coin& c = r.coin;
  const std::int64_t height = r.confirmed_block_index.value();
  const std::int64_t coinbase = r.coinbase;
  const auto timestamp = static_cast<std::int64_t>(r.timestamp.value());
  return SqlParams{hash_value(version, c.name()),      height, coinbase, hash_value(version, c.puzzle_hash),
                   hash_value(version, c.parent_coin_info), amount_bytes(c.amount.value()), timestamp};
}

// List items per statement once its other parameters are bound.
std::size_t list_chunk(std::size_t max_variables, std::size_t other_parameters) {
  // With a limit of 999 and 2 other parameters a list may have 997 items. Comparing before
  // subtracting keeps the unsigned difference from wrapping: a limit of 2 with 3 others gives 1,
  // not a huge number.
  return max_variables > other_parameters + 1 ? max_variables - other_parameters : 1;
}

}  // namespace

// Replaces the two "use the default" values, a limit of 0 and a null clock, so that the methods
// can use both options without checking them again.
CoinStore::CoinStore(DBWrapper2& db, CoinStoreOptions options) : db_(db), options_(options) {
  options_.max_variables = chain_db::variable_limit(options.max_variables);
  if (!options_.clock) options_.clock = &async::system_clock();
}

CoinStore::~CoinStore() = default;

// The store is handed out only once its table and indexes exist. IF NOT EXISTS lets the same call
// open a database that already has them. Should the write throw, the unique_ptr frees the store.
async::Task<std::unique_ptr<CoinStore>> CoinStore::create(DBWrapper2& db, CoinStoreOptions options) {
  std::unique_ptr<CoinStore> store(new CoinStore(db, options));
  // The table comes first because the index statements refer to it.
  auto work = [version = db.db_version()](SqliteConnection& c) {
    c.execute_script(kCreate.for_version(version));
    c.execute_script(kCreateIndexes);
  };
  co_await chain_db::write(db, nullptr, std::move(work));
  co_return store;
}

async::Task<std::int64_t> CoinStore::num_unspent(const Scope* held) {
  // count(*) without grouping yields exactly one row, even for an empty table, so the result is
  // used without a check.
  auto work = [](SqliteConnection& c) { return c.fetch_one(kCountUnspent)->get_int(0); };
  const std::int64_t n = co_await chain_db::read(db_, held, std::move(work));
  co_return n;
}

// Records one transaction block: the created coins are inserted, then the removed ones are marked
// spent at `height`. Returns the inserted records, transaction additions first and reward coins
// after them, all with spent height 0 even if this same block spends them. Both argument checks
// come before any database work.
async::Task<std::vector<CoinRecord>> CoinStore::new_block(uint32 height, uint64 timestamp,
                                                          std::vector<Coin> included_reward_coins,
                                                          std::vector<Coin> tx_additions,
                                                          std::vector<bytes32> tx_removals, Writer* held) {
  // A spend at height 0 could not be told from no spend, since spent_index 0 means unspent.
  // Additions are still allowed at genesis.
  if (height.value() == 0 && (!included_reward_coins.empty() || !tx_removals.empty()))
    throw std::invalid_argument("the genesis block has no reward coins and spends nothing");
  if (height.value() > 0 && included_reward_coins.size() < 2)
    throw std::invalid_argument(fmt::format("a transaction block at height {} has at least two reward coins, not {}",
                                            height.value(), included_reward_coins.size()));
  const auto start = options_.clock->steady_now();

  std::vector<CoinRecord> records;
  records.reserve(tx_additions.size() + included_reward_coins.size());
  for (const Coin& coin : tx_additions) records.push_back(CoinRecord{coin, height, 0, false, timestamp});
  for (const Coin& coin : included_reward_coins) records.push_back(CoinRecord{coin, height, 0, true, timestamp});
  const std::size_t additions = tx_additions.size();
  const std::size_t removals = tx_removals.size();

  // One variable per statement is set aside for the height, so a limit of 999 leaves lists of 998
  // names.
  auto work = [version = db_.db_version(), chunk = list_chunk(options_.max_variables, 1), height,
               records = std::move(records), names = hash_values(db_.db_version(), tx_removals)](
                  SqliteConnection& c) mutable {
    // The inserts must come before the updates: a coin created and spent in the same block has to
    // have its row before it can be marked. A coin name already in the table violates the primary
    // key.
    for (const CoinRecord& r : records) c.execute(kInsert.for_version(version), insert_params(version, r));
    std::size_t changed = 0;
    // With lists of 998 names, 2000 removals take three updates, of 998, 998 and 4 names, and
    // `changed` must add up to 2000.
    chain_db::for_each_chunk(names, chunk, [&](SqlParams list) {
      SqlParams params;
      params.reserve(list.size() + 1);
      params.emplace_back(std::int64_t{height.value()});
      params.insert(params.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
      // Placeholders are counted from the list alone; the height has its own `?` in the statement.
      c.execute(chain_db::with_placeholders(kSpend.for_version(version), list.size()), params);
      changed += static_cast<std::size_t>(c.changes());
    });
    // The update touches only rows that exist and are still unspent, so the sum falls short when a
    // removal names an unknown coin, one already spent, or the same coin twice.
    if (changed != names.size())
      throw std::runtime_error(
          fmt::format("Invalid operation to set spent, total updates {} expected {}", changed, names.size()));
    // Moves the records out of the closure, which is why the lambda is mutable and can give its
    // result only once.
    return std::move(records);
  };
  std::vector<CoinRecord> added = co_await chain_db::write(db_, held, std::move(work));
  // A list read before this block existed is out of date now.
  if (added_at_height_.contains(height.value())) added_at_height_.remove(height.value());

  // The clock started before the records were built and stops after the write has returned, so any
  // wait for the database counts as well as the statements themselves.
  const double seconds = std::chrono::duration<double>(options_.clock->steady_now() - start).count();
  if (seconds > kSlowBlockSeconds) {
    log().warning(
        "Height {}: It took {:.2f}s to apply {} additions and {} removals to the coin store. Make sure blockchain "
        "database is on a fast drive",
        height.value(), seconds, additions, removals);
  }
  co_return added;
}

// A coin that is not in the table gives an empty optional, not an error.
async::Task<std::optional<CoinRecord>> CoinStore::get_coin_record(bytes32 coin_id, const Scope* held) {
  auto work = [version = db_.db_version(), coin_id](SqliteConnection& c) -> std::optional<CoinRecord> {
    SqlParams params{hash_value(version, coin_id)};
    auto row = c.fetch_one(kByName, params);
    if (!row) return std::nullopt;
    return record_from(*row);
  };
  auto record = co_await chain_db::read(db_, held, std::move(work));
  co_return record;
}

// Ids without a row are left out, so the result can be shorter than `coin_ids`. The statement sets
// no order: callers must match records to ids by the coin, not by position. An id repeated within
// one chunk gives one record, but repeated across two chunks it gives two.
async::Task<std::vector<CoinRecord>> CoinStore::get_coin_records(std::vector<bytes32> coin_ids, const Scope* held) {
  if (coin_ids.empty()) co_return std::vector<CoinRecord>{};
  // The names are the only parameters here, so a list may use the whole variable limit.
  auto work = [chunk = options_.max_variables, names = hash_values(db_.db_version(), coin_ids)](SqliteConnection& c) {
    std::vector<CoinRecord> out;
    chain_db::for_each_chunk(names, chunk, [&](SqlParams list) {
      for (const SqlRow& row : c.fetch_all(chain_db::with_placeholders(kByNames, list.size()), list))
        out.push_back(record_from(row));
    });
    return out;
  };
  auto records = co_await chain_db::read(db_, held, std::move(work));
  co_return records;
}

// A cached list answers without touching the database or `held`. Otherwise the rows with that
// confirmed height are read and remembered, including an empty list.
async::Task<std::vector<CoinRecord>> CoinStore::get_coins_added_at_height(uint32 height, const Scope* held) {
  if (auto cached = added_at_height_.get(height.value())) co_return std::move(*cached);
  auto work = [height](SqliteConnection& c) {
    SqlParams params{std::int64_t{height.value()}};
    return records_from(c.fetch_all(kAddedAt, params));
  };
  auto records = co_await chain_db::read(db_, held, std::move(work));
  added_at_height_.put(height.value(), records);
  co_return records;
}

// At height 0 the statement would match every unspent coin in the table, hence the early return.
async::Task<std::vector<CoinRecord>> CoinStore::get_coins_removed_at_height(uint32 height, const Scope* held) {
  // Unspent coins have spent height 0.
  if (height.value() == 0) co_return std::vector<CoinRecord>{};
  auto work = [height](SqliteConnection& c) {
    SqlParams params{std::int64_t{height.value()}};
    return records_from(c.fetch_all(kRemovedAt, params));
  };
  auto records = co_await chain_db::read(db_, held, std::move(work));
  co_return records;
}

// Builds the complete list in memory, so time and space grow with the table.
async::Task<std::vector<CoinRecord>> CoinStore::get_all_coins(bool include_spent, const Scope* held) {
  auto work = [include_spent](SqliteConnection& c) {
    return records_from(c.fetch_all(include_spent ? kAll : kUnspent));
  };
  auto records = co_await chain_db::read(db_, held, std::move(work));
  co_return records;
}

// The shared body of the record queries by puzzle hash, coin name and parent. The heights bound
// the confirmed height as a half-open range: start 10 and end 20 cover 10 to 19, and an end not
// above the start matches nothing. The height at which a coin was spent plays no part in the
// range.
async::Task<std::vector<CoinRecord>> CoinStore::records_in(ListColumn column, bool include_spent,
                                                           std::vector<bytes32> items, std::uint32_t start_height,
                                                           std::uint32_t end_height, const Scope* held) {
  if (items.empty()) co_return std::vector<CoinRecord>{};
  std::string sql(kRecordsIn[static_cast<int>(column)]);
  if (!include_spent) sql += kUnspentOnly;
  // Two variables per statement are set aside for the start and end heights.
  auto work = [sql = std::move(sql), chunk = list_chunk(options_.max_variables, 2),
               values = hash_values(db_.db_version(), items), start_height, end_height](SqliteConnection& c) {
    std::vector<CoinRecord> out;
    // SQLite returns a row once however often its value stands in one IN list, but a value
    // repeated in two chunks brings the row back twice. The set keeps the first.
    std::unordered_set<Coin> seen;
    chain_db::for_each_chunk(values, chunk, [&](SqlParams params) {
      // The length is taken before the heights are appended, because with_placeholders must expand
      // `{}` to the list items only. The heights follow the list here, as their `?` come after it
      // in the statement.
      const std::size_t n = params.size();
      params.emplace_back(std::int64_t{start_height});
      params.emplace_back(std::int64_t{end_height});
      for (const SqlRow& row : c.fetch_all(chain_db::with_placeholders(sql, n), params)) {
        CoinRecord r = record_from(row);
        if (seen.insert(r.coin).second) out.push_back(std::move(r));
      }
    });
    return out;
  };
  auto records = co_await chain_db::read(db_, held, std::move(work));
  co_return records;
}

async::Task<std::vector<CoinRecord>> CoinStore::get_coin_records_by_puzzle_hash(bool include_spent,
                                                                                bytes32 puzzle_hash,
                                                                                std::uint32_t start_height,
                                                                                std::uint32_t end_height,
                                                                                const Scope* held) {
  // The vector is moved into a by-value parameter of records_in, so it lives in that coroutine's
  // frame and outlasts this function, which only passes the task on.
  std::vector<bytes32> items{puzzle_hash};
  return records_in(ListColumn::puzzle_hash, include_spent, std::move(items), start_height, end_height, held);
}

async::Task<std::vector<CoinRecord>> CoinStore::get_coin_records_by_puzzle_hashes(bool include_spent,
                                                                                  std::vector<bytes32> puzzle_hashes,
                                                                                  std::uint32_t start_height,
                                                                                  std::uint32_t end_height,
                                                                                  const Scope* held) {
  return records_in(ListColumn::puzzle_hash, include_spent, std::move(puzzle_hashes), start_height, end_height,
                    held);
}

async::Task<std::vector<CoinRecord>> CoinStore::get_coin_records_by_names(bool include_spent,
                                                                          std::vector<bytes32> coin_ids,
                                                                          std::uint32_t start_height,
                                                                          std::uint32_t end_height,
                                                                          const Scope* held) {
  return records_in(ListColumn::coin_name, include_spent, std::move(coin_ids), start_height, end_height, held);
}

async::Task<std::vector<CoinRecord>> CoinStore::get_coin_records_by_parent_ids(bool include_spent,
                                                                               std::vector<bytes32> parent_ids,
                                                                               std::uint32_t start_height,
                                                                               std::uint32_t end_height,
                                                                               const Scope* held) {
  // Unlike the other two columns, this statement names no index and leaves the choice to SQLite.
  // One parent can yield several records, one for each child coin.
  return records_in(ListColumn::coin_parent, include_spent, std::move(parent_ids), start_height, end_height, held);
}

// Finds coins created or spent at `min_height` or later, at most `max_items` of them. With a
// minimum of 100, a coin created at 50 and spent at 120 matches, while one created at 50 and still
// unspent does not, since its spent_index of 0 is below 100. A minimum of 0 matches every coin in
// the list.
async::Task<std::vector<CoinState>> CoinStore::states_in(ListColumn column, bool include_spent,
                                                         std::vector<bytes32> items, std::uint32_t min_height,
                                                         std::uint32_t max_items, const Scope* held) {
  if (items.empty() || max_items == 0) co_return std::vector<CoinState>{};
  std::string sql(kStatesIn[static_cast<int>(column)]);
  if (!include_spent) sql += kUnspentOnly;
  // LIMIT has to end the statement, after the optional unspent filter, and so its parameter is
  // bound last.
  sql += " LIMIT ?";
  // Three variables are set aside: the minimum height twice and the limit.
  auto work = [sql = std::move(sql), chunk = list_chunk(options_.max_variables, 3),
               values = hash_values(db_.db_version(), items), min_height, max_items](SqliteConnection& c) {
    std::vector<CoinState> out;
    std::unordered_set<Coin> seen;
    chain_db::for_each_chunk(values, chunk, [&](SqlParams params) {
      // Leaves only this chunk's call; the remaining chunks come through here too and run no
      // query.
      if (out.size() >= max_items) return;
      const std::size_t n = params.size();
      params.emplace_back(std::int64_t{min_height});
      params.emplace_back(std::int64_t{min_height});
      // Each chunk may return only what is still open: with max_items 100 and 60 states found, the
      // next limit is 40, so the total cannot pass the maximum. The subtraction cannot wrap
      // because of the check above. No order is set, so which coins fill the limit is up to
      // SQLite.
      params.emplace_back(static_cast<std::int64_t>(max_items - out.size()));
      for (const SqlRow& row : c.fetch_all(chain_db::with_placeholders(sql, n), params)) {
        CoinState state = state_from(row);
        if (seen.insert(state.coin).second) out.push_back(std::move(state));
      }
    });
    return out;
  };
  auto states = co_await chain_db::read(db_, held, std::move(work));
  co_return states;
}

async::Task<std::vector<CoinState>> CoinStore::get_coin_states_by_puzzle_hashes(bool include_spent,
                                                                                std::vector<bytes32> puzzle_hashes,
                                                                                std::uint32_t min_height,
                                                                                std::uint32_t max_items,
                                                                                const Scope* held) {
  return states_in(ListColumn::puzzle_hash, include_spent, std::move(puzzle_hashes), min_height, max_items, held);
}

async::Task<std::vector<CoinState>> CoinStore::get_coin_states_by_ids(bool include_spent,
                                                                      std::vector<bytes32> coin_ids,
                                                                      std::uint32_t min_height,
                                                                      std::uint32_t max_items, const Scope* held) {
  return states_in(ListColumn::coin_name, include_spent, std::move(coin_ids), min_height, max_items, held);
}

// Takes the table back to `height`, which itself stays. For height 100, a coin created at 90 and
// spent at 105 becomes unspent, one created at 101 is deleted, and one created and spent at 100 is
// untouched. The height is signed, so -1 also removes the coins of height 0. Returns the deleted
// coins, then the un-spent ones.
async::Task<std::vector<CoinRecord>> CoinStore::rollback_to_block(std::int64_t height, Writer* held) {
  auto work = [version = db_.db_version(), height](SqliteConnection& c) {
    const SqlParams params{height};
    std::vector<CoinRecord> changed;
    // The rows must be read before the delete, as they are the only source for the report. A
    // deleted coin is marked by confirmed height 0 and timestamp 0; its spent height is reported
    // as the row had it.
    for (const SqlRow& row : c.fetch_all(kCreatedAbove, params)) {
      CoinRecord r = record_from(row);
      r.confirmed_block_index = 0;
      r.timestamp = 0;
      changed.push_back(std::move(r));
    }
    // Deleting before the next query keeps a coin both created and spent above the height from
    // being reported twice.
    c.execute(kDeleteAbove, params);
    // Only coins created at or below the height are left.
    for (const SqlRow& row : c.fetch_all(kSpentAbove, params)) {
      CoinRecord r = record_from(row);
      r.spent_block_index = 0;
      changed.push_back(std::move(r));
    }
    // This must follow the query above, which selects by the very spent_index values that are
    // cleared here.
    c.execute(kUnspendAbove.for_version(version), params);
    return changed;
  };
  auto changed = co_await chain_db::write(db_, held, std::move(work));
  // Emptying the whole cache is needed because lists at or below the height can change too: they
  // may hold a coin that was just un-spent. It happens only after the write has succeeded.
  added_at_height_ = LRUCache<std::uint32_t, std::vector<CoinRecord>>(kHeightCacheSize);
  co_return changed;
}

}  // namespace morv
