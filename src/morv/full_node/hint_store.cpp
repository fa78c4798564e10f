/*
 * Keeps and queries coin and hint pairs by packing each operation into a lambda that
 * chain_db::write or chain_db::read runs on a connection. The lambdas own their inputs, so they do
 * not depend on the caller's arguments. Table creation and inserts vary with the schema version,
 * while the selects name their columns and so serve both layouts.
 */
#include "morv/full_node/hint_store.hpp"

#include <algorithm>

#include "morv/full_node/chain_db_sql.hpp"

namespace morv {
namespace {

using chain_db::Statement;

// Coin ids are raw bytes in both versions.
constexpr Statement kCreate{
    "CREATE TABLE IF NOT EXISTS hints(id INTEGER PRIMARY KEY AUTOINCREMENT, coin_id blob, hint blob);"
    "CREATE INDEX IF NOT EXISTS hint_index ON hints(hint);",
    "CREATE TABLE IF NOT EXISTS hints(coin_id blob, hint blob, UNIQUE (coin_id, hint));"
    "CREATE INDEX IF NOT EXISTS hint_index ON hints(hint);"};
// The first form passes NULL so that SQLite assigns the id, and it keeps repeated pairs. The
// second skips a pair that is already stored.
constexpr Statement kInsert{"INSERT INTO hints VALUES(NULL, ?, ?)", "INSERT OR IGNORE INTO hints VALUES(?, ?)"};
constexpr std::string_view kCoinIds = "SELECT coin_id FROM hints WHERE hint=? LIMIT ?";
constexpr std::string_view kHints = "SELECT coin_id, hint FROM hints WHERE coin_id IN ({})";
constexpr std::string_view kCount = "SELECT count(*) FROM hints";

}  // namespace

async::Task<std::unique_ptr<HintStore>> HintStore::create(DBWrapper2& db) {
  std::unique_ptr<HintStore> store(new HintStore(db));
  auto work = [version = db.db_version()](SqliteConnection& c) { c.execute_script(kCreate.for_version(version)); };
  co_await chain_db::write(db, nullptr, std::move(work));
  co_return store;
}

async::Task<void> HintStore::add_hints(std::vector<std::pair<bytes32, Bytes>> coin_hint_list, Writer* held) {
  // Returns before any writer scope or transaction is asked for.
  if (coin_hint_list.empty()) co_return;
  auto work = [version = db_.db_version(), pairs = std::move(coin_hint_list)](SqliteConnection& c) {
    for (const auto& [coin_id, hint] : pairs) {
      SqlParams params{coin_id.to_bytes(), hint};
      c.execute(kInsert.for_version(version), params);
    }
  };
  co_await chain_db::write(db_, held, std::move(work));
}

// The query has no ORDER BY, so when more than max_items rows match, which ones come back is
// unspecified. Where the schema allows repeated pairs, repeats count towards the limit.
async::Task<std::vector<bytes32>> HintStore::get_coin_ids(Bytes hint, std::uint32_t max_items, const Scope* held) {
  auto work = [hint = std::move(hint), max_items](SqliteConnection& c) {
    SqlParams params{hint, std::int64_t{max_items}};
    std::vector<bytes32> out;
    for (const SqlRow& row : c.fetch_all(kCoinIds, params)) out.push_back(chain_db::hash_from(row[0]));
    return out;
  };
  auto ids = co_await chain_db::read(db_, held, std::move(work));
  co_return ids;
}

async::Task<std::vector<std::pair<bytes32, Bytes>>> HintStore::get_hints(std::vector<bytes32> coin_ids,
                                                                          const Scope* held) {
  if (coin_ids.empty()) co_return std::vector<std::pair<bytes32, Bytes>>{};
  auto work = [ids = std::move(coin_ids)](SqliteConnection& c) {
    std::vector<std::pair<bytes32, Bytes>> out;
    // Splits the ids to stay within the bound-parameter limit: if it were 1000, 2500 ids would
    // make queries of 1000, 1000 and 500. An id given twice yields its rows twice only when the
    // copies fall into different queries.
    for (std::size_t at = 0; at < ids.size(); at += SQLITE_MAX_VARIABLE_NUMBER) {
      const std::size_t n = std::min<std::size_t>(SQLITE_MAX_VARIABLE_NUMBER, ids.size() - at);
      SqlParams params;
      for (std::size_t i = 0; i < n; ++i) params.push_back(ids[at + i].to_bytes());
      for (const SqlRow& row : c.fetch_all(db::with_placeholders(kHints, n), params))
        out.emplace_back(chain_db::hash_from(row[0]), row.get_blob(1));
    }
    return out;
  };
  auto pairs = co_await chain_db::read(db_, held, std::move(work));
  co_return pairs;
}

async::Task<std::int64_t> HintStore::count_hints(const Scope* held) {
  // count(*) returns one row even for an empty table, so there is a row to dereference.
  auto work = [](SqliteConnection& c) { return c.fetch_one(kCount)->get_int(0); };
  const std::int64_t n = co_await chain_db::read(db_, held, std::move(work));
  co_return n;
}

}  // namespace morv
