/*
 * Plugs the data-layer wallet into the state manager by filling a WalletHooks with free functions
 * and a chain follower. open_dl_store puts the store on the state manager, which claim_dl_coin
 * then consults through the wallet and rollbacks reach directly. The follower and the asset check
 * wrap whatever was registered before them, so registration order decides who is called first.
 * While a coin state is applied, the caller's `held` scope is passed down through the calls so
 * they can work within it.
 */
#include "morv/wallet/assets/dl_hooks.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "morv/pools/pool_puzzles.hpp"
#include "morv/wallet/assets/dl_store.hpp"
#include "morv/wallet/assets/dl_wallet.hpp"
#include "morv/wallet/puzzles/dl_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

async::Task<void> open_dl_store(WalletStateManager& wsm) {
  std::unique_ptr<DataLayerStore> store = co_await DataLayerStore::create(*wsm.db_wrapper);
  wsm.dl_store = std::move(store);
}

// The puzzle hash comparison comes first because it needs no database; the record lookup by coin
// id runs only when it fails. Without a data-layer wallet nothing is claimed, not even a mirror
// coin.
async::Task<std::optional<WalletIdentifier>> claim_dl_coin(WalletStateManager& wsm, CoinState state, bytes32 coin_id,
                                                           const DBWrapper2::Scope* held) {
  const std::shared_ptr<DataLayerWallet> dl = dl_wallet_of(wsm);
  if (!dl) co_return std::nullopt;
  bool claimed = state.coin.puzzle_hash == puzzles::mirror_puzzle_hash();
  if (!claimed) {
    const std::optional<SingletonRecord> record = co_await dl->get_singleton_record(coin_id, held);
    claimed = record.has_value();
  }
  if (!claimed) co_return std::nullopt;
  co_return WalletIdentifier{dl->id(), WalletType::DATA_LAYER};
}

// A spent launcher among the children of a spent coin: a store of ours is
// tracked, unless the launcher carries a pool state (the pool kind's).
async::Task<void> maybe_track_launcher(WalletStateManager& wsm, CoinState launcher, PeerPtr peer,
                                       DBWrapper2::Writer* held) {
  CoinSpend spend = co_await wsm.wallet_node.fetch_coin_spend_for_coin_state(launcher, peer);
  bool pool = false;
  // A launcher spend that cannot be read as a pool state counts as not a pool and goes on to the
  // data-layer match; the exception must not stop the coin state being applied.
  try {
    pool = pools::solution_to_pool_state(spend).has_value();
  } catch (const std::exception&) {
    pool = false;
  }
  if (pool) co_return;
  const std::optional<bytes32> inner_puzzle_hash = DataLayerWallet::match_dl_launcher(spend);
  if (!inner_puzzle_hash) co_return;
  const bool ours = co_await wsm.puzzle_store->puzzle_hash_exists(*inner_puzzle_hash, held);
  if (!ours) co_return;
  std::shared_ptr<DataLayerWallet> dl = dl_wallet_of(wsm);
  // The wallet is created only here, after the launcher matched and its inner puzzle hash was
  // found among our own, so strangers' launchers never create one.
  if (!dl) dl = co_await DataLayerWallet::create_new_dl_wallet(wsm, held);
  const bytes32 launcher_id = launcher.coin.name();
  const std::optional<uint32> height = launcher.spent_height;
  co_await dl->track_new_launcher_id(launcher_id, peer, std::move(spend), height, held);
}

class DlChainFollower final : public ChainedFollower {
 public:
  using ChainedFollower::ChainedFollower;

  async::Task<void> rollback_stores(WalletStateManager& wsm, int64_t height, DBWrapper2::Writer* held) override {
    co_await ChainedFollower::rollback_stores(wsm, height, held);
    // The store is null until open_dl_store has run, and a rollback then has nothing to delete
    // here.
    if (wsm.dl_store) co_await wsm.dl_store->rollback_to_block(height, held);
  }

  async::Task<void> coin_spent(WalletStateManager& wsm, std::shared_ptr<WalletProtocol> wallet, CoinState state,
                               std::vector<CoinState> children, PeerPtr peer, std::optional<uint32> fork_height,
                               DBWrapper2::Writer* held) override {
    // The cast must come before the next line, which moves `wallet` away. It gives null for a coin
    // of another wallet kind.
    const std::shared_ptr<DataLayerWallet> dl = std::dynamic_pointer_cast<DataLayerWallet>(wallet);
    co_await ChainedFollower::coin_spent(wsm, std::move(wallet), state, children, peer, fork_height, held);
    if (dl && state.spent_height) co_await dl->follow_spent(state, peer, held);
    // This scan runs for a spent coin of whatever wallet, not just the data-layer one. An unspent
    // launcher is skipped because there is no spend of it to fetch yet.
    for (const CoinState& child : children) {
      if (child.coin.puzzle_hash != puzzles::singleton_launcher_hash() || !child.spent_height) continue;
      co_await maybe_track_launcher(wsm, child, peer, held);
    }
  }
};

// The data-layer wallet holds a launcher id (hex) it has a record of; other
// wallets go to `before`.
async::Task<bool> holds_store(std::function<async::Task<bool>(std::shared_ptr<WalletProtocol>, std::string)> before,
                              std::shared_ptr<WalletProtocol> wallet, std::string asset_id) {
  if (auto dl = std::dynamic_pointer_cast<DataLayerWallet>(wallet)) {
    std::optional<bytes32> launcher_id;
    try {
      launcher_id = bytes32::from_hexstr(asset_id);
    } catch (const std::exception&) {
      // Text that is not a valid 32-byte hex id names no store, so the answer is false rather than
      // an error.
      co_return false;
    }
    const std::optional<SingletonRecord> latest = co_await dl->get_latest_singleton(*launcher_id);
    co_return latest.has_value();
  }
  if (!before) co_return false;
  co_return co_await before(std::move(wallet), std::move(asset_id));
}

}  // namespace

void register_dl_wallets(WalletHooks& hooks) {
  hooks.open_stores.push_back(&open_dl_store);
  hooks.factories[WalletType::DATA_LAYER] = &make_dl_wallet;
  hooks.claim_coin = &claim_dl_coin;
  hooks.chain_followers = std::make_shared<DlChainFollower>(hooks.chain_followers);
  // Copied before the hook is overwritten: calling hooks.holds_asset from inside the new function
  // would recurse into itself. The copy may be empty, which holds_store checks.
  auto before = hooks.holds_asset;
  hooks.holds_asset = [before](std::shared_ptr<WalletProtocol> wallet, std::string asset_id) {
    return holds_store(before, std::move(wallet), std::move(asset_id));
  };
}

}  // namespace morv::wallet
