#pragma once
// After a rollback: coins of an asset kind that are unspent again but have
// lost the row their kind keeps (the row went when the coin was spent above
// the fork) would stay invisible until a resync. Their coin records go and
// their ids are asked for again, so that each comes back through
// classification and its wallet's receive path.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/state/wallet_hooks.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::wallet {

class WalletStateManager;

// Whether the kind's store holds a live row for a coin id (inside `held`).
using HasAssetRow = std::function<async::Task<bool>(WalletStateManager&, bytes32, DBWrapper2::Writer*)>;

// Unspent coin records of wallets of `type` confirmed at or below `height`
// (after the rollback to it) without a row: records deleted, coin ids
// asked for again. `kind` names the asset in the log. Nothing below 0.
async::Task<void> receive_again_without_row(WalletStateManager& wsm, std::int64_t height, WalletType type,
                                            HasAssetRow has_row, std::string_view kind, DBWrapper2::Writer* held);

// The chain follower of an asset kind: hands its wallet's spent coins to
// `remove_coin`, rolls the kind's store (the state manager's member
// `StoreMember`) back, and receives again the coins unspent again whose row
// went. Every other call goes to the hooks registered before.
template <class AssetWallet, auto StoreMember>
class AssetChainFollower final : public ChainedFollower {
 public:
  AssetChainFollower(std::shared_ptr<ChainFollowerHooks> before, WalletType type, HasAssetRow has_row,
                     std::string_view kind)
      : ChainedFollower(std::move(before)), type_(type), has_row_(std::move(has_row)), kind_(kind) {}

  async::Task<void> rollback_stores(WalletStateManager& wsm, int64_t height, DBWrapper2::Writer* held) override {
    co_await ChainedFollower::rollback_stores(wsm, height, held);
    auto& store = wsm.*StoreMember;
    if (!store) co_return;
    co_await store->rollback_to_block(height, held);
    co_await receive_again_without_row(wsm, height, type_, has_row_, kind_, held);
  }
  async::Task<void> coin_spent(WalletStateManager& wsm, std::shared_ptr<WalletProtocol> wallet, CoinState state,
                               std::vector<CoinState> children, PeerPtr peer, std::optional<uint32> fork_height,
                               DBWrapper2::Writer* held) override {
    std::shared_ptr<AssetWallet> asset = std::dynamic_pointer_cast<AssetWallet>(wallet);
    co_await ChainedFollower::coin_spent(wsm, std::move(wallet), state, std::move(children), std::move(peer),
                                         fork_height, held);
    if (!asset || !state.spent_height) co_return;
    co_await asset->remove_coin(state.coin, *state.spent_height, held);
  }

 private:
  WalletType type_;
  HasAssetRow has_row_;
  std::string_view kind_;
};

}  // namespace morv::wallet
