#pragma once
// WalletNftStore: the NFTs of every NFT wallet of the key, in the wallet
// database's table `users_nfts` (one row per NFT id, docs/wallet.md "NFT
// wallets"). A row is live while `removed_height` is NULL; a spent NFT coin
// is soft-deleted at its spend height and replaced by its child's row when
// the child is saved. Rows removed more than REMOVE_BUFF_BLOCKS before the
// latest save are purged.
//
// The row an NFT's next coin replaces is kept in `users_nfts_replaced`
// (keyed by coin id), so that a rollback below a move inside the wallet (a
// self-send, a DID set, a URI update) holds the NFT again at the coin the
// chain now has instead of losing its only row.
//
// Loop-only: tasks of the loop that owns the DBWrapper2. Writes join the
// caller's transaction when `held` is given.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/json.hpp"
#include "morv/wallet/assets/nft_info.hpp"

namespace morv::wallet {

// Soft-deleted rows are kept this many blocks below the latest save.
inline constexpr std::int64_t REMOVE_BUFF_BLOCKS = 1000;

// One page of a listing. Values from requests go through from_json: a start
// index or count that is not a whole number (at least 0) falls back to 0 and
// 50.
struct NftPage {
  std::int64_t start_index = 0;
  std::int64_t count = 50;
  static NftPage from_json(const Json& start_index, const Json& count);
};

class WalletNftStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Creates the tables and indexes when missing and adds the columns older
  // tables lack.
  static async::Task<std::unique_ptr<WalletNftStore>> create(DBWrapper2& db, Writer* held = nullptr);

  // Inserts or replaces the row of the record's NFT id (live), keeping the
  // row it replaces when that held another coin, then purges.
  async::Task<void> save_nft(uint32_t wallet_id, std::optional<bytes32> did_id, NFTCoinInfo info,
                             Writer* held = nullptr);
  // Soft-deletes the row of the current coin id at `height`; false when no
  // row has it.
  async::Task<bool> delete_nft_by_coin_id(bytes32 coin_id, uint32_t height, Writer* held = nullptr);
  async::Task<bool> update_pending_transaction(bytes32 coin_id, bool pending, Writer* held = nullptr);

  // Live rows, of one wallet or of all.
  async::Task<std::int64_t> count(std::optional<uint32_t> wallet_id, const Scope* held = nullptr);
  async::Task<bool> is_empty(std::optional<uint32_t> wallet_id, const Scope* held = nullptr);
  async::Task<std::vector<NFTCoinInfo>> get_nft_list(std::optional<uint32_t> wallet_id, std::optional<bytes32> did_id,
                                                     NftPage page, const Scope* held = nullptr);
  async::Task<std::vector<NFTCoinInfo>> get_nft_list(std::optional<uint32_t> wallet_id,
                                                     std::optional<bytes32> did_id) {
    return get_nft_list(wallet_id, did_id, NftPage{});
  }
  // Whether a live row has this current coin id.
  async::Task<bool> exists(bytes32 coin_id, const Scope* held = nullptr);
  // ValueError "Can only return one NFT, but found > 1 from given coin ids"
  // when several live rows have it.
  async::Task<std::optional<NFTCoinInfo>> get_nft_by_coin_id(bytes32 coin_id, const Scope* held = nullptr);
  // Restricted to the wallet when `wallet_id` is given and not 0.
  async::Task<std::optional<NFTCoinInfo>> get_nft_by_id(bytes32 nft_id, std::optional<uint32_t> wallet_id,
                                                        const Scope* held = nullptr);
  // Undoes everything above `height`: rows first saved above it go, rows a
  // save above it replaced come back, rows removed above it are live again.
  // True when any row came back.
  async::Task<bool> rollback_to_block(std::int64_t height, Writer* held = nullptr);

 private:
  explicit WalletNftStore(DBWrapper2& db) : db_(db) {}
  DBWrapper2& db_;
};

}  // namespace morv::wallet
