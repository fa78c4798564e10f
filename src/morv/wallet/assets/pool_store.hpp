#pragma once
// WalletPoolStore: the spends of every plot NFT (pooling singleton) of the
// key, in the wallet database's table `pool_state_transitions`
// (docs/wallet.md, "Plot NFTs"). Per wallet the rows form a chain: the
// first is the launcher spend, each next spends the singleton the previous
// one created; indexes start at 1 and grow by one.
//
// Loop-only: tasks of the loop that owns the DBWrapper2. Writes join the
// caller's transaction when `held` is given.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/types/coin_spend.hpp"

namespace morv::wallet {

class WalletPoolStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Creates the table and its index when missing.
  static async::Task<std::unique_ptr<WalletPoolStore>> create(DBWrapper2& db, Writer* held = nullptr);

  // Appends a spend to the wallet's chain, in one write. The same spend at
  // the same height again changes nothing; ValueError "Height cannot go
  // down" below the last row's height, "New spend does not extend" when
  // the spent coin's parent is not the last spend's coin.
  async::Task<void> add_spend(std::uint32_t wallet_id, CoinSpend spend, std::uint32_t height, Writer* held = nullptr);
  // (height, spend) by index.
  async::Task<std::vector<std::pair<std::uint32_t, CoinSpend>>> get_spends_for_wallet(std::uint32_t wallet_id,
                                                                                       const Scope* held = nullptr);
  // Deletes the wallet's rows above `height`.
  async::Task<void> rollback(std::uint32_t height, std::uint32_t wallet_id, Writer* held = nullptr);
  async::Task<void> delete_wallet(std::uint32_t wallet_id, Writer* held = nullptr);

 private:
  explicit WalletPoolStore(DBWrapper2& db) : db_(db) {}
  DBWrapper2& db_;
};

}  // namespace morv::wallet
