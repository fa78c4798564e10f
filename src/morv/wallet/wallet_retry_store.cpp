/*
 * Keeps a durable list of coin states in one SQLite table, one row per encoded state. Each method
 * encodes its arguments first, then hands db::write or db::read a closure that owns those values
 * and runs the SQL on the connection it is given. create() must come first, since it makes the
 * table the other methods use.
 */
#include "morv/wallet/wallet_retry_store.hpp"

#include <utility>

#include "morv/db/db_run.hpp"
#include "morv/wallet/wallet_db_sql.hpp"

namespace morv::wallet {

async::Task<std::unique_ptr<WalletRetryStore>> WalletRetryStore::create(DBWrapper2& db) {
  auto work = [](SqliteConnection& c) {
    c.execute("CREATE TABLE IF NOT EXISTS retry_store(coin_state blob PRIMARY KEY, peer blob, fork_height int)");
  };
  co_await db::write(db, nullptr, std::move(work));
  co_return std::unique_ptr<WalletRetryStore>(new WalletRetryStore(db));
}

async::Task<std::vector<std::tuple<CoinState, bytes32, uint32>>> WalletRetryStore::get_all_states_to_retry(
    const Scope* held) {
  auto work = [](SqliteConnection& c) {
    std::vector<std::tuple<CoinState, bytes32, uint32>> out;
    // rowid order returns states in the order they were added.
    for (const SqlRow& row : c.fetch_all("SELECT coin_state, peer, fork_height FROM retry_store ORDER BY rowid"))
      out.emplace_back(CoinState::from_bytes(row.get_blob(0)), sql::hash_from_raw(row[1]), sql::uint32_from(row[2]));
    return out;
  };
  std::vector<std::tuple<CoinState, bytes32, uint32>> states = co_await db::read(db_, held, std::move(work));
  co_return states;
}

async::Task<void> WalletRetryStore::add_state(CoinState coin_state, bytes32 peer_id, std::optional<uint32> fork_height,
                                              Writer* held) {
  // A missing fork height is stored as 0, so a reader cannot tell it from a real 0.
  SqlParams params{coin_state.to_bytes(), sql::raw(peer_id), sql::integer(fork_height.value_or(uint32(0)).value())};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    // IGNORE keeps the first row: adding the same state again from another peer changes neither
    // the stored peer nor the fork height.
    c.execute("INSERT OR IGNORE INTO retry_store VALUES(?, ?, ?)", params);
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletRetryStore::remove_state(CoinState coin_state, Writer* held) {
  SqlParams params{coin_state.to_bytes()};
  auto work = [params = std::move(params)](SqliteConnection& c) {
    c.execute("DELETE FROM retry_store WHERE coin_state=?", params);
  };
  co_await db::write(db_, held, std::move(work));
}

}  // namespace morv::wallet
