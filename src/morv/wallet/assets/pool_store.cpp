/*
 * Persists each pool wallet's singleton spends as numbered rows and reads them back in order. Each
 * method packs its SQL into a lambda and hands it to db::write or db::read together with `held`.
 * add_spend guards the chain: parents must link and heights may not fall. rollback relies on that
 * order, because cutting by height then removes a tail and leaves an unbroken beginning.
 */
#include "morv/wallet/assets/pool_store.hpp"

#include "morv/db/db_run.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/sqlite.hpp"

namespace morv::wallet {

async::Task<std::unique_ptr<WalletPoolStore>> WalletPoolStore::create(DBWrapper2& db, Writer* held) {
  auto work = [](SqliteConnection& c) {
    c.execute(
        "CREATE TABLE IF NOT EXISTS pool_state_transitions(transition_index integer, wallet_id integer, "
        "height bigint, coin_spend blob, PRIMARY KEY(transition_index, wallet_id))");
  };
  co_await db::write(db, held, std::move(work));
  // The constructor is private, so std::make_unique cannot reach it.
  co_return std::unique_ptr<WalletPoolStore>(new WalletPoolStore(db));
}

async::Task<void> WalletPoolStore::add_spend(std::uint32_t wallet_id, CoinSpend spend, std::uint32_t height,
                                             Writer* held) {
  // Reading the last row and inserting the next happen in one unit of work, so the index is
  // computed from the row it follows.
  auto work = [wallet_id, spend = std::move(spend), height](SqliteConnection& c) {
    const Bytes blob = spend.to_bytes();
    const SqlParams wallet{static_cast<std::int64_t>(wallet_id)};
    const std::optional<SqlRow> last = c.fetch_one(
        "SELECT transition_index, height, coin_spend FROM pool_state_transitions WHERE wallet_id=? "
        "ORDER BY transition_index DESC LIMIT 1",
        wallet);
    std::int64_t index = 1;
    if (last) {
      const SqlParams same{static_cast<std::int64_t>(wallet_id), static_cast<std::int64_t>(height), blob};
      // The search covers the wallet's whole chain and precedes the height check, so replaying an
      // older spend is a quiet no-op instead of a "Height cannot go down" error.
      if (c.fetch_one("SELECT 1 FROM pool_state_transitions WHERE wallet_id=? AND height=? AND coin_spend=?", same)) {
        return;
      }
      // Equal heights pass, since a singleton can be spent several times in one block.
      if (static_cast<std::int64_t>(height) < last->get_int(1)) throw ValueError("Height cannot go down");
      const CoinSpend previous = CoinSpend::from_bytes(last->get_blob(2));
      if (spend.coin.parent_coin_info != previous.coin.name()) throw ValueError("New spend does not extend");
      // With rows 1 and 2 stored, the next spend gets 3; a wallet without rows starts at 1, with
      // no parent to check.
      index = last->get_int(0) + 1;
    }
    c.execute(
        "INSERT OR IGNORE INTO pool_state_transitions (transition_index, wallet_id, height, coin_spend) "
        "VALUES(?, ?, ?, ?)",
        SqlParams{index, static_cast<std::int64_t>(wallet_id), static_cast<std::int64_t>(height), blob});
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<std::vector<std::pair<std::uint32_t, CoinSpend>>> WalletPoolStore::get_spends_for_wallet(
    std::uint32_t wallet_id, const Scope* held) {
  auto work = [wallet_id](SqliteConnection& c) {
    std::vector<std::pair<std::uint32_t, CoinSpend>> out;
    for (const SqlRow& row :
         c.fetch_all("SELECT height, coin_spend FROM pool_state_transitions WHERE wallet_id=? ORDER BY transition_index",
                     SqlParams{static_cast<std::int64_t>(wallet_id)})) {
      out.emplace_back(static_cast<std::uint32_t>(row.get_int(0)), CoinSpend::from_bytes(row.get_blob(1)));
    }
    return out;
  };
  std::vector<std::pair<std::uint32_t, CoinSpend>> found = co_await db::read(db_, held, std::move(work));
  co_return found;
}

// Height comes first here, while add_spend takes the wallet id first; both are 32-bit integers, so
// the compiler will not catch a swap. Rows at exactly `height` stay.
async::Task<void> WalletPoolStore::rollback(std::uint32_t height, std::uint32_t wallet_id, Writer* held) {
  auto work = [height, wallet_id](SqliteConnection& c) {
    c.execute("DELETE FROM pool_state_transitions WHERE height>? AND wallet_id=?",
              SqlParams{static_cast<std::int64_t>(height), static_cast<std::int64_t>(wallet_id)});
  };
  co_await db::write(db_, held, std::move(work));
}

async::Task<void> WalletPoolStore::delete_wallet(std::uint32_t wallet_id, Writer* held) {
  auto work = [wallet_id](SqliteConnection& c) {
    c.execute("DELETE FROM pool_state_transitions WHERE wallet_id=?", SqlParams{static_cast<std::int64_t>(wallet_id)});
  };
  co_await db::write(db_, held, std::move(work));
}

}  // namespace morv::wallet
