#pragma once
// WalletRetryStore: coin states that could not be applied, kept to be tried
// again, in the `retry_store` table (docs/wallet.md). A state is stored
// once, keyed by its encoding.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; reads take the scope the caller holds, if any.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/types/coin_state.hpp"

namespace morv::wallet {

class WalletRetryStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  static async::Task<std::unique_ptr<WalletRetryStore>> create(DBWrapper2& db);

  // (state, the node id of the peer that sent it, fork height or 0).
  async::Task<std::vector<std::tuple<CoinState, bytes32, uint32>>> get_all_states_to_retry(
      const Scope* held = nullptr);
  // Stored unless that exact state is stored already.
  async::Task<void> add_state(CoinState coin_state, bytes32 peer_id, std::optional<uint32> fork_height,
                              Writer* held = nullptr);
  async::Task<void> remove_state(CoinState coin_state, Writer* held = nullptr);

 private:
  explicit WalletRetryStore(DBWrapper2& db) : db_(db) {}
  DBWrapper2& db_;
};

}  // namespace morv::wallet
