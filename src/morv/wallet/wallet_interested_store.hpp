#pragma once
// WalletInterestedStore: what the wallet follows beyond its derived keys
// (coin ids, and puzzle hashes with the wallet they belong to), and the
// token kinds it saw but the user has not accepted (docs/wallet.md).
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; reads take the scope the caller holds, if any.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::wallet {

class WalletInterestedStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  static async::Task<std::unique_ptr<WalletInterestedStore>> create(DBWrapper2& db);

  async::Task<std::vector<bytes32>> get_interested_coin_ids(const Scope* held = nullptr);
  async::Task<void> add_interested_coin_id(bytes32 coin_id, Writer* held = nullptr);
  async::Task<void> remove_interested_coin_id(bytes32 coin_id, Writer* held = nullptr);

  // (puzzle hash, wallet id) pairs.
  async::Task<std::vector<std::pair<bytes32, std::uint32_t>>> get_interested_puzzle_hashes(
      const Scope* held = nullptr);
  async::Task<std::optional<std::uint32_t>> get_interested_puzzle_hash_wallet_id(bytes32 puzzle_hash,
                                                                                 const Scope* held = nullptr);
  async::Task<void> add_interested_puzzle_hash(bytes32 puzzle_hash, std::uint32_t wallet_id, Writer* held = nullptr);
  async::Task<void> remove_interested_puzzle_hash(bytes32 puzzle_hash, Writer* held = nullptr);

  // Recorded the first time an asset id is seen; later calls change nothing.
  async::Task<void> add_unacknowledged_token(bytes32 asset_id, std::string name,
                                             std::optional<std::uint32_t> first_seen_height,
                                             bytes32 sender_puzzle_hash, Writer* held = nullptr);
  // Objects {"asset_id", "name", "first_seen_height", "sender_puzzle_hash"}
  // (hashes as hex without prefix, height 0 when unknown), as the wallet RPC
  // answers them.
  async::Task<std::vector<Json>> get_unacknowledged_tokens(const Scope* held = nullptr);

 private:
  explicit WalletInterestedStore(DBWrapper2& db) : db_(db) {}
  DBWrapper2& db_;
};

}  // namespace morv::wallet
