/*
 * Keeps three lists in the wallet database: coin ids, puzzle hashes with a wallet id for each, and
 * asset tokens not yet acknowledged. Every write binds its values into a lambda that owns them and
 * runs it through db::write with the writer the caller holds, if any. Reads convert their rows
 * inside the lambda given to db::read. The tables are made by create, which has to run before the
 * other methods.
 */
#include "morv/wallet/wallet_interested_store.hpp"

#include <utility>

#include "morv/db/db_run.hpp"
#include "morv/wallet/wallet_db_sql.hpp"

namespace morv::wallet {

async::Task<std::unique_ptr<WalletInterestedStore>> WalletInterestedStore::create(DBWrapper2& db) {
  auto work = [](SqliteConnection& c) {
    // An existing table is left as it is, so a column added to this text would not reach older
    // databases. The inserts below name no columns and depend on the order given here.
    c.execute_script(
        "CREATE TABLE IF NOT EXISTS interested_coins(coin_name text PRIMARY KEY);"
        "CREATE TABLE IF NOT EXISTS interested_puzzle_hashes(puzzle_hash text PRIMARY KEY, wallet_id integer);"
        "CREATE TABLE IF NOT EXISTS unacknowledged_asset_tokens("
        "asset_id text PRIMARY KEY, name text, first_seen_height integer, sender_puzzle_hash text);");
  };
  co_await db::write(db, nullptr, std::move(work));
  co_return std::unique_ptr<WalletInterestedStore>(new WalletInterestedStore(db));
}

async::Task<std::vector<bytes32>> WalletInterestedStore::get_interested_coin_ids(const Scope* held) {
  auto work = [](SqliteConnection& c) {
    std::vector<bytes32> out;
    // A malformed hash in any row makes the whole call throw instead of being left out of the
    // list.
    for (const SqlRow& row : c.fetch_all("SELECT coin_name FROM interested_coins ORDER BY rowid"))
      out.push_back(sql::hash_from_hex(row[0]));
    return out;
  };
  std::vector<bytes32> ids = co_await db::read(db_, held, std::move(work));
  co_return ids;
}

async::Task<void> WalletInterestedStore::add_interested_coin_id(bytes32 coin_id, Writer* held) {
  SqlParams params{sql::hex(coin_id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // Adding an id twice leaves one row and raises no primary key error, but the id moves to the
    // end of the list.
    c.execute("INSERT OR REPLACE INTO interested_coins VALUES (?)", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletInterestedStore::remove_interested_coin_id(bytes32 coin_id, Writer* held) {
  SqlParams params{sql::hex(coin_id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // Removing an id that isn't listed matches no row and is not an error.
    c.execute("DELETE FROM interested_coins WHERE coin_name=?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::vector<std::pair<bytes32, std::uint32_t>>> WalletInterestedStore::get_interested_puzzle_hashes(
    const Scope* held) {
  auto work = [](SqliteConnection& c) {
    std::vector<std::pair<bytes32, std::uint32_t>> out;
    for (const SqlRow& row :
         c.fetch_all("SELECT puzzle_hash, wallet_id FROM interested_puzzle_hashes ORDER BY rowid"))
      out.emplace_back(sql::hash_from_hex(row[0]), sql::uint32_from(row[1]).value());
    return out;
  };
  std::vector<std::pair<bytes32, std::uint32_t>> hashes = co_await db::read(db_, held, std::move(work));
  co_return hashes;
}

async::Task<std::optional<std::uint32_t>> WalletInterestedStore::get_interested_puzzle_hash_wallet_id(
    bytes32 puzzle_hash, const Scope* held) {
  SqlParams params{sql::hex(puzzle_hash)};
  auto work = [params = std::move(params)](SqliteConnection& c) -> std::optional<std::uint32_t> {
    std::optional<SqlRow> row = c.fetch_one("SELECT wallet_id FROM interested_puzzle_hashes WHERE puzzle_hash=?", params);
    // No value means that the puzzle hash isn't listed. A listed hash whose wallet_id is null
    // makes uint32_from throw instead.
    if (!row) return std::nullopt;
    return sql::uint32_from((*row)[0]).value();
  };
  std::optional<std::uint32_t> wallet_id = co_await db::read(db_, held, std::move(work));
  co_return wallet_id;
}

async::Task<void> WalletInterestedStore::add_interested_puzzle_hash(bytes32 puzzle_hash, std::uint32_t wallet_id,
                                                                    Writer* held) {
  SqlParams params{sql::hex(puzzle_hash), sql::integer(wallet_id)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // A puzzle hash belongs to one wallet at a time: added for wallet 2 and then for wallet 5, it
    // is listed for 5 only.
    c.execute("INSERT OR REPLACE INTO interested_puzzle_hashes VALUES (?, ?)", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletInterestedStore::remove_interested_puzzle_hash(bytes32 puzzle_hash, Writer* held) {
  SqlParams params{sql::hex(puzzle_hash)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("DELETE FROM interested_puzzle_hashes WHERE puzzle_hash=?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletInterestedStore::add_unacknowledged_token(bytes32 asset_id, std::string name,
                                                                  std::optional<std::uint32_t> first_seen_height,
                                                                  bytes32 sender_puzzle_hash, Writer* held) {
  // An unknown height is stored as 0, so readers can't tell it from a real height of 0.
  SqlParams params{sql::hex(asset_id), std::move(name), sql::integer(first_seen_height.value_or(0)),
                   sql::hex(sender_puzzle_hash)};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // The first sighting wins. A token added at height 100 and again at 120 under another name
    // keeps its first name, height and sender, and the second call raises no error.
    c.execute("INSERT OR IGNORE INTO unacknowledged_asset_tokens VALUES (?, ?, ?, ?)", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::vector<Json>> WalletInterestedStore::get_unacknowledged_tokens(const Scope* held) {
  auto work = [](SqliteConnection& c) {
    std::vector<Json> out;
    for (const SqlRow& row : c.fetch_all("SELECT asset_id, name, first_seen_height, sender_puzzle_hash "
                                         "FROM unacknowledged_asset_tokens ORDER BY rowid")) {
      // Both hashes are passed on as stored, in hex without a 0x prefix, and skip the check that
      // hash_from_hex makes.
      out.push_back(JsonObject{{"asset_id", row.get_text(0)},
                               {"name", row.get_text(1)},
                               {"first_seen_height", row.get_int(2)},
                               {"sender_puzzle_hash", row.get_text(3)}});
    }
    return out;
  };
  std::vector<Json> tokens = co_await db::read(db_, held, std::move(work));
  co_return tokens;
}

}  // namespace morv::wallet
