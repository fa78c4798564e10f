/*
 * Stores derived keys as rows of one SQLite table and looks them up by puzzle hash, public key,
 * index or wallet. Each operation packs its SQL and bound values into a callable and hands it to
 * `db::read` or `db::write`, together with the scope the caller holds. Most lookups go through two
 * shared helpers, one giving a whole record and one a single index. Three in-memory caches answer
 * repeated questions; they are filled by lookups, raised after inserts and cleared when a wallet
 * is deleted. `create` has to run first, since it makes the table the other methods expect.
 */
#include "morv/wallet/wallet_puzzle_store.hpp"

#include <algorithm>
#include <utility>

#include "morv/db/db_run.hpp"
#include "morv/wallet/wallet_db_sql.hpp"

namespace morv::wallet {
namespace {

// The key is the pair of puzzle hash and wallet, so one puzzle hash may have a row in several
// wallets. Inserts bind values by position, so the column order here must match the order in
// `add_derivation_paths`. `IF NOT EXISTS` lets the script run again on a database that already has
// the table.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS derivation_paths("
    "derivation_index int, pubkey text, puzzle_hash text, wallet_type int, wallet_id int, used tinyint, "
    "hardened tinyint, PRIMARY KEY(puzzle_hash, wallet_id));"
    "CREATE INDEX IF NOT EXISTS derivation_index_index on derivation_paths(derivation_index);"
    "CREATE INDEX IF NOT EXISTS ph on derivation_paths(puzzle_hash);"
    "CREATE INDEX IF NOT EXISTS pubkey on derivation_paths(pubkey);"
    "CREATE INDEX IF NOT EXISTS wallet_type on derivation_paths(wallet_type);"
    "CREATE INDEX IF NOT EXISTS derivation_paths_wallet_id on derivation_paths(wallet_id);"
    "CREATE INDEX IF NOT EXISTS used on derivation_paths(used);";

// The text form of a key, used both when storing rows and when searching by key; the two must stay
// identical or the lookups find nothing.
SqlValue pubkey_text(const bls::G1Element& key) { return to_hex(key.to_bytes()); }

}  // namespace

// The store is constructed only after the schema script has run, so a failure there leaves the
// caller without a store.
async::Task<std::unique_ptr<WalletPuzzleStore>> WalletPuzzleStore::create(DBWrapper2& db) {
  auto work = [](SqliteConnection& c) { c.execute_script(kSchema); };
  co_await db::write(db, nullptr, std::move(work));
  co_return std::unique_ptr<WalletPuzzleStore>(new WalletPuzzleStore(db));
}

// Columns are found by name, so the row must carry all those named here. The `used` flag is not
// part of the record. A key that is not valid hex throws instead of yielding a partial record.
DerivationRecord WalletPuzzleStore::row_to_record(const SqlRow& row) {
  const std::optional<Bytes> key = try_from_hex(row.get_text("pubkey"));
  if (!key) throw std::runtime_error("wallet database holds a malformed public key");
  return DerivationRecord{sql::uint32_from(row["derivation_index"]),
                          sql::hash_from_hex(row["puzzle_hash"]),
                          bls::G1Element::from_bytes(*key),
                          enum_from_int<WalletType>(row.get_int("wallet_type")),
                          sql::uint32_from(row["wallet_id"]),
                          row.get_int("hardened") != 0};
}

// Takes the records by value because they are needed again after the write, to raise the cached
// indexes. An exception from the write skips that step and leaves the caches as they were.
async::Task<void> WalletPuzzleStore::add_derivation_paths(std::vector<DerivationRecord> records, Writer* held) {
  std::vector<SqlParams> rows;
  rows.reserve(records.size());
  for (const DerivationRecord& r : records) {
    rows.push_back({sql::integer(r.index.value()), pubkey_text(r.pubkey), sql::hex(r.puzzle_hash),
                    sql::integer(enum_value(r.wallet_type)), sql::integer(r.wallet_id.value()), sql::flag(false),
                    sql::flag(r.hardened)});
  }
  // All rows go in through one callable, and so through a single `db::write`. A row with the same
  // puzzle hash and wallet is replaced, which also sets its `used` flag back to 0.
  auto work = [rows = std::move(rows)](SqliteConnection& c) {
    for (const SqlParams& row : rows) c.execute("INSERT OR REPLACE INTO derivation_paths VALUES(?, ?, ?, ?, ?, ?, ?)", row);
  };
  co_await db::write(db_, held, std::move(work));
  // Largest indexes not read yet stay unknown: the table may hold larger ones.
  for (const DerivationRecord& r : records) {
    // The cached index only rises here: with 9 cached, adding 10 and 11 leaves 11, and adding 4
    // changes nothing.
    if (last_derivation_index_ && *last_derivation_index_ < r.index) last_derivation_index_ = r.index;
    auto it = last_wallet_derivation_index_.find(r.wallet_id.value());
    if (it != last_wallet_derivation_index_.end() && it->second < r.index) it->second = r.index;
  }
}

// `where` is pasted into the statement, so it must be fixed text with placeholders, and values
// belong in `params`. There is no ordering: when several rows match, which one comes back is up to
// SQLite.
async::Task<std::optional<DerivationRecord>> WalletPuzzleStore::first_record(std::string where, SqlParams params,
                                                                             const Scope* held) {
  auto work = [sql = "SELECT * FROM derivation_paths " + where + " LIMIT 1",
               params = std::move(params)](SqliteConnection& c) -> std::optional<DerivationRecord> {
    std::optional<SqlRow> row = c.fetch_one(sql, params);
    if (!row) return std::nullopt;
    return row_to_record(*row);
  };
  std::optional<DerivationRecord> record = co_await db::read(db_, held, std::move(work));
  co_return record;
}

// Runs a query whose first column is an index. No row and a NULL value both give nullopt.
async::Task<std::optional<uint32>> WalletPuzzleStore::first_index(std::string sql, SqlParams params,
                                                                  const Scope* held) {
  auto work = [sql = std::move(sql), params = std::move(params)](SqliteConnection& c) -> std::optional<uint32> {
    std::optional<SqlRow> row = c.fetch_one(sql, params);
    // `MAX` and `MIN` over no rows still return one row, holding NULL, so checking for a missing
    // row alone would not detect an empty table.
    if (!row || row->is_null(0)) return std::nullopt;
    return sql::uint32_from((*row)[0]);
  };
  std::optional<uint32> index = co_await db::read(db_, held, std::move(work));
  co_return index;
}

async::Task<std::optional<DerivationRecord>> WalletPuzzleStore::get_derivation_record(std::uint32_t index,
                                                                                      std::uint32_t wallet_id,
                                                                                      bool hardened,
                                                                                      const Scope* held) {
  std::string where = "WHERE derivation_index=? AND wallet_id=? AND hardened=?";
  SqlParams params{sql::integer(index), sql::integer(wallet_id), sql::flag(hardened)};
  std::optional<DerivationRecord> record = co_await first_record(std::move(where), std::move(params), held);
  co_return record;
}

async::Task<std::optional<DerivationRecord>> WalletPuzzleStore::get_derivation_record_for_puzzle_hash(
    bytes32 puzzle_hash, const Scope* held) {
  std::string where = "WHERE puzzle_hash=?";
  SqlParams params{sql::hex(puzzle_hash)};
  std::optional<DerivationRecord> record = co_await first_record(std::move(where), std::move(params), held);
  co_return record;
}

async::Task<std::optional<DerivationRecord>> WalletPuzzleStore::record_for_puzzle_hash(bytes32 puzzle_hash,
                                                                                       const Scope* held) {
  std::optional<DerivationRecord> record = co_await get_derivation_record_for_puzzle_hash(puzzle_hash, held);
  co_return record;
}

async::Task<std::optional<DerivationRecord>> WalletPuzzleStore::record_for_pubkey(bls::G1Element public_key,
                                                                                  const Scope* held) {
  std::string where = "WHERE pubkey=?";
  SqlParams params{pubkey_text(public_key)};
  std::optional<DerivationRecord> record = co_await first_record(std::move(where), std::move(params), held);
  co_return record;
}

async::Task<std::optional<uint32>> WalletPuzzleStore::index_for_pubkey(bls::G1Element public_key,
                                                                       const Scope* held) {
  std::string sql = "SELECT derivation_index FROM derivation_paths WHERE pubkey=? LIMIT 1";
  SqlParams params{pubkey_text(public_key)};
  std::optional<uint32> index = co_await first_index(std::move(sql), std::move(params), held);
  co_return index;
}

async::Task<std::optional<uint32>> WalletPuzzleStore::index_for_puzzle_hash(bytes32 puzzle_hash, const Scope* held) {
  std::string sql = "SELECT derivation_index FROM derivation_paths WHERE puzzle_hash=? LIMIT 1";
  SqlParams params{sql::hex(puzzle_hash)};
  std::optional<uint32> index = co_await first_index(std::move(sql), std::move(params), held);
  co_return index;
}

// Puzzle hash and wallet together form the primary key, so at most one row can match, unlike the
// search by puzzle hash alone.
async::Task<std::optional<uint32>> WalletPuzzleStore::index_for_puzzle_hash_and_wallet(bytes32 puzzle_hash,
                                                                                       std::uint32_t wallet_id,
                                                                                       const Scope* held) {
  std::string sql = "SELECT derivation_index FROM derivation_paths WHERE puzzle_hash=? AND wallet_id=? LIMIT 1";
  SqlParams params{sql::hex(puzzle_hash), sql::integer(wallet_id)};
  std::optional<uint32> index = co_await first_index(std::move(sql), std::move(params), held);
  co_return index;
}

async::Task<bool> WalletPuzzleStore::puzzle_hash_exists(bytes32 puzzle_hash, const Scope* held) {
  std::optional<uint32> index = co_await index_for_puzzle_hash(puzzle_hash, held);
  co_return index.has_value();
}

// A hit in the cache is answered without touching the database or `held`. If several wallets share
// the puzzle hash, the row read first is cached and keeps being returned until it is evicted or
// removed.
async::Task<std::optional<WalletIdentifier>> WalletPuzzleStore::get_wallet_identifier_for_puzzle_hash(
    bytes32 puzzle_hash, const Scope* held) {
  if (std::optional<WalletIdentifier> cached = wallet_identifier_cache_.get(puzzle_hash)) co_return cached;
  SqlParams params{sql::hex(puzzle_hash)};
  auto work = [params = std::move(params)](SqliteConnection& c) -> std::optional<WalletIdentifier> {
    std::optional<SqlRow> row =
        c.fetch_one("SELECT wallet_type, wallet_id FROM derivation_paths WHERE puzzle_hash=? LIMIT 1", params);
    if (!row) return std::nullopt;
    // The query selects the type first and the id second, while the struct takes the id first,
    // hence the crossed column numbers.
    return WalletIdentifier{sql::uint32_from((*row)[1]), enum_from_int<WalletType>(row->get_int(0))};
  };
  std::optional<WalletIdentifier> found = co_await db::read(db_, held, std::move(work));
  // Misses are not cached, so a puzzle hash added later is found by the next call.
  if (found) wallet_identifier_cache_.put(puzzle_hash, *found);
  co_return found;
}

// The set merges a puzzle hash stored for several wallets into one entry, so its size can be below
// the row count.
async::Task<std::unordered_set<bytes32>> WalletPuzzleStore::get_all_puzzle_hashes(const Scope* held) {
  auto work = [](SqliteConnection& c) {
    std::unordered_set<bytes32> out;
    for (const SqlRow& row : c.fetch_all("SELECT puzzle_hash FROM derivation_paths"))
      out.insert(sql::hash_from_hex(row[0]));
    return out;
  };
  std::unordered_set<bytes32> hashes = co_await db::read(db_, held, std::move(work));
  co_return hashes;
}

// The bound is inclusive: 5 marks indexes 0 to 5. Only existing rows change; a row inserted later
// with a lower index starts unused. The caches hold no `used` state and need no update.
async::Task<void> WalletPuzzleStore::set_used_up_to(std::uint32_t index, Writer* held) {
  SqlParams params{sql::integer(index)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("UPDATE derivation_paths SET used=1 WHERE derivation_index<=?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

// The table is read only while nothing is cached, which is the case at the start and after
// `delete_wallet`. An empty table caches nothing, so the next call asks again.
async::Task<std::optional<uint32>> WalletPuzzleStore::get_last_derivation_path(const Scope* held) {
  if (last_derivation_index_) co_return last_derivation_index_;
  std::string sql = "SELECT MAX(derivation_index) FROM derivation_paths";
  SqlParams no_params;
  std::optional<uint32> index = co_await first_index(std::move(sql), std::move(no_params), held);
  // Another task may have added rows meanwhile; keep the larger.
  if (index && (!last_derivation_index_ || *last_derivation_index_ < *index)) last_derivation_index_ = index;
  co_return last_derivation_index_;
}

async::Task<std::optional<uint32>> WalletPuzzleStore::get_last_derivation_path_for_wallet(std::uint32_t wallet_id,
                                                                                          const Scope* held) {
  if (auto it = last_wallet_derivation_index_.find(wallet_id); it != last_wallet_derivation_index_.end())
    co_return it->second;
  std::string sql = "SELECT MAX(derivation_index) FROM derivation_paths WHERE wallet_id=?";
  SqlParams params{sql::integer(wallet_id)};
  std::optional<uint32> index = co_await first_index(std::move(sql), std::move(params), held);
  if (!index) co_return std::nullopt;
  // Another task may have filled the entry during the await, and `emplace` then keeps that one. If
  // this read gave 7 and the entry holds 9, 9 stays and is returned; if it holds 5, it becomes 7.
  auto [it, added] = last_wallet_derivation_index_.emplace(wallet_id, *index);
  if (!added && it->second < *index) it->second = *index;
  co_return it->second;
}

// Works in two steps: find the largest used unhardened index, then load its record. Gives nullopt
// when the wallet has no such row.
async::Task<std::optional<DerivationRecord>> WalletPuzzleStore::get_current_derivation_record_for_wallet(
    std::uint32_t wallet_id, const Scope* held) {
  std::string sql = "SELECT MAX(derivation_index) FROM derivation_paths WHERE wallet_id=? AND used=1 AND hardened=0";
  SqlParams params{sql::integer(wallet_id)};
  std::optional<uint32> index = co_await first_index(std::move(sql), std::move(params), held);
  if (!index) co_return std::nullopt;
  // Passing false for `hardened` matters because a hardened row of the same wallet may have the
  // same index.
  std::optional<DerivationRecord> record = co_await get_derivation_record(index->value(), wallet_id, false, held);
  co_return record;
}

// With unhardened indexes 0 to 9 stored and those up to 4 used, the answer is 5. It is nullopt
// when no unhardened row is left unused.
async::Task<std::optional<uint32>> WalletPuzzleStore::get_unused_derivation_path(const Scope* held) {
  std::string sql = "SELECT MIN(derivation_index) FROM derivation_paths WHERE used=0 AND hardened=0";
  SqlParams no_params;
  std::optional<uint32> index = co_await first_index(std::move(sql), std::move(no_params), held);
  co_return index;
}

// The puzzle hashes are collected before the delete, in the same callable, because afterwards the
// rows that name the cache entries to drop are gone.
async::Task<void> WalletPuzzleStore::delete_wallet(std::uint32_t wallet_id, Writer* held) {
  SqlParams params{sql::integer(wallet_id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    std::vector<bytes32> hashes;
    for (const SqlRow& row : c.fetch_all("SELECT puzzle_hash FROM derivation_paths WHERE wallet_id=?", params))
      hashes.push_back(sql::hash_from_hex(row[0]));
    c.execute("DELETE FROM derivation_paths WHERE wallet_id=?", params);
    return hashes;
  };
  std::vector<bytes32> deleted = co_await db::write(db_, held, std::move(work));
  for (const bytes32& h : deleted) {
    if (wallet_identifier_cache_.contains(h)) wallet_identifier_cache_.remove(h);
  }
  last_wallet_derivation_index_.erase(wallet_id);
  // The overall maximum may have belonged to this wallet. If it reached 50 and the others only 10,
  // the next read must find 10, so the value is forgotten rather than adjusted.
  last_derivation_index_.reset();
}

}  // namespace morv::wallet
