/*
 * Connects pool wallets to wallet sync by filling the three hook slots in register_pool_wallets.
 * When a coin of ours is spent, the follower first lets the wrapped hooks act, then follows the
 * singleton if the coin belongs to a pool wallet, then looks for spent launchers among the
 * children. Both paths fetch spends from the peer, hand them to PoolWallet, which stores the
 * history, and record the resulting singleton coin. The writer `held` is passed all the way down,
 * so that the wallet row, history and coin records are written under the caller's transaction.
 */
#include "morv/wallet/assets/pool_hooks.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "morv/pools/pool_puzzles.hpp"
#include "morv/wallet/assets/pool_store.hpp"
#include "morv/wallet/assets/pool_wallet.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

// PoolWallet::store() throws while wsm.pool_store is null, so this must finish before a pool
// wallet reads or writes its history.
async::Task<void> open_pool_store(WalletStateManager& wsm) {
  std::unique_ptr<WalletPoolStore> store = co_await WalletPoolStore::create(*wsm.db_wrapper);
  wsm.pool_store = std::move(store);
}

async::Task<std::shared_ptr<WalletProtocol>> make_pool_wallet(WalletStateManager& wsm, WalletInfo info) {
  std::shared_ptr<WalletProtocol> wallet = PoolWallet::create_from_db(wsm, wsm.main_wallet, std::move(info));
  co_return wallet;
}

// The launcher id is not kept on the wallet object but derived from its stored history, so each
// pool wallet checked costs a history read. Wallets of other types fail the cast and are skipped.
async::Task<bool> have_a_pool_wallet_with_launched_id(WalletStateManager& wsm, bytes32 launcher_id,
                                                      DBWrapper2::Writer* held) {
  for (const auto& [id, wallet] : wsm.wallets) {
    const auto pool = std::dynamic_pointer_cast<PoolWallet>(wallet);
    if (!pool) continue;
    const pools::PoolWalletInfo info = co_await pool->get_current_state(held);
    if (info.launcher_id == launcher_id) {
      wsm.log.warning("Already have, not recreating");
      co_return true;
    }
  }
  co_return false;
}

// Records a singleton coin for the pool wallet (unless stored) and makes it
// a coin of interest.
async::Task<void> track_singleton_coin(WalletStateManager& wsm, const PoolWallet& pool, Coin coin,
                                       std::uint32_t height, PeerPtr peer, DBWrapper2::Writer* held) {
  const bytes32 coin_id = coin.name();
  const std::optional<WalletCoinRecord> stored = co_await wsm.coin_store->get_coin_record(coin_id, held);
  // A coin that is already recorded is not added a second time, but the interest below is
  // registered in either case.
  if (!stored) {
    std::vector<TransactionRecord> no_unconfirmed;
    co_await wsm.coin_added(coin, height, std::move(no_unconfirmed), pool.id().value(), WalletType::POOLING_WALLET,
                            peer, coin_id, held);
  }
  std::vector<bytes32> ids{coin_id};
  co_await wsm.add_interested_coin_ids(std::move(ids), held);
}

// Applies the spends of the singleton from `state` on, as far as the peer
// has them.
async::Task<void> follow_singleton(WalletStateManager& wsm, std::shared_ptr<PoolWallet> pool, CoinState state,
                                   PeerPtr peer, std::optional<uint32> fork_height, DBWrapper2::Writer* held) {
  CoinState current = std::move(state);
  // Each round handles one generation. If coin A was spent at 100 creating B, and B at 120
  // creating C, the loop applies A's spend, tracks B, asks the peer about B, applies B's spend and
  // tracks C. C has no spent height, so the loop ends there with C as the coin to watch.
  while (current.spent_height) {
    const std::uint32_t spent = current.spent_height->value();
    CoinSpend spend = co_await wsm.wallet_node.fetch_coin_spend_for_coin_state(current, peer);
    const std::optional<Coin> next = pools::get_most_recent_singleton_coin_from_coin_spend(spend);
    const bool applied = co_await pool->apply_state_transition(std::move(spend), spent, held);
    // A refused spend (already known, or not of the tip) or one that leaves no singleton ends the
    // walk before any coin record is touched.
    if (!applied || !next) co_return;
    co_await track_singleton_coin(wsm, *pool, *next, spent, peer, held);
    co_await wsm.coin_store->set_spent(current.coin.name(), uint32(spent), held);
    std::vector<bytes32> ids{next->name()};
    // The peer's answer about the new coin decides whether there is another round; without exactly
    // one state there is nothing definite to continue from.
    const std::vector<CoinState> states = co_await wsm.wallet_node.get_coin_state(std::move(ids), peer, fork_height);
    if (states.size() != 1) {
      wsm.log.warning("Expected one coin state for the singleton coin {}, got {}", next->name().to_string(),
                      states.size());
      co_return;
    }
    current = states.front();
  }
}

// A launcher among the children of a spent coin of ours: a pool wallet
// when its spend carries a pool state.
async::Task<void> maybe_create_pool_wallet(WalletStateManager& wsm, CoinState launcher, PeerPtr peer,
                                           DBWrapper2::Writer* held) {
  const bytes32 launcher_id = launcher.coin.name();
  // The check comes before the fetch, so a launcher seen again costs no request to the peer and
  // creates no second wallet.
  if (co_await have_a_pool_wallet_with_launched_id(wsm, launcher_id, held)) co_return;
  // The spent height is read without a test; coin_spent passes on only launchers that have one.
  const std::uint32_t height = launcher.spent_height->value();
  CoinSpend spend = co_await wsm.wallet_node.fetch_coin_spend_for_coin_state(launcher, peer);
  std::optional<pools::PoolState> state;
  // Other singletons use the same launcher puzzle, so a solution that does not parse as a pool
  // state is an expected case: `state` stays empty and the launcher is ignored.
  try {
    state = pools::solution_to_pool_state(spend);
  } catch (const std::exception& e) {
    wsm.log.info("Launcher {} is no plot NFT: {}", launcher_id.to_string(), e.what());
  }
  if (!state) co_return;
  // The additions must be computed before the spend is moved into block_spends on the next line.
  const std::vector<Coin> additions = compute_additions(spend);
  std::vector<CoinSpend> block_spends{std::move(spend)};
  const std::shared_ptr<PoolWallet> pool = co_await PoolWallet::create(
      wsm, wsm.main_wallet, launcher_id, std::move(block_spends), height, std::string("pool_wallet"), held);
  if (additions.size() == 1) co_await track_singleton_coin(wsm, *pool, additions.front(), height, peer, held);
}

// Calls for wallets that are not pool wallets go to `before_`, so several followers can be
// stacked. `before_` is used without a null test and must therefore be set.
class PoolChainFollower final : public ChainFollowerHooks {
 public:
  explicit PoolChainFollower(std::shared_ptr<ChainFollowerHooks> before) : before_(std::move(before)) {}

  async::Task<bool> rewind(std::shared_ptr<WalletProtocol> wallet, uint32 height, DBWrapper2::Writer* held) override {
    const auto pool = std::dynamic_pointer_cast<PoolWallet>(wallet);
    if (!pool) co_return co_await before_->rewind(std::move(wallet), height, held);
    co_return co_await pool->rewind(height.value(), held);
  }

  async::Task<void> new_peak(std::shared_ptr<WalletProtocol> wallet, uint32 height,
                             const async::Mutex::Guard& lock) override {
    const auto pool = std::dynamic_pointer_cast<PoolWallet>(wallet);
    if (!pool) {
      co_await before_->new_peak(std::move(wallet), height, lock);
      co_return;
    }
    co_await pool->new_peak(height.value(), lock);
  }

  async::Task<void> rollback_stores(WalletStateManager& wsm, int64_t height, DBWrapper2::Writer* held) override {
    co_await before_->rollback_stores(wsm, height, held);
  }

  async::Task<void> coin_spent(WalletStateManager& wsm, std::shared_ptr<WalletProtocol> wallet, CoinState state,
                               std::vector<CoinState> children, PeerPtr peer, std::optional<uint32> fork_height,
                               DBWrapper2::Writer* held) override {
    // Wallet, state and children are passed on as lvalues because they are still needed below.
    co_await before_->coin_spent(wsm, wallet, state, children, peer, fork_height, held);
    const auto pool = std::dynamic_pointer_cast<PoolWallet>(wallet);
    // A pool wallet also holds reward coins paid to its pay-to-singleton puzzle hash; the amount
    // tells the singleton from those.
    if (pool && state.coin.amount.value() == pools::kSingletonAmount) {
      co_await follow_singleton(wsm, pool, state, peer, fork_height, held);
    }
    // This runs whatever type the wallet has, since a launcher's parent is normally an ordinary
    // coin of the main wallet.
    for (const CoinState& child : children) {
      if (child.coin.puzzle_hash != puzzles::singleton_launcher_hash() || !child.spent_height) continue;
      co_await maybe_create_pool_wallet(wsm, child, peer, held);
    }
  }

 private:
  std::shared_ptr<ChainFollowerHooks> before_;
};

}  // namespace

void register_pool_wallets(WalletHooks& hooks) {
  hooks.open_stores.push_back(open_pool_store);
  hooks.factories[WalletType::POOLING_WALLET] = make_pool_wallet;
  // The argument is read before the assignment, so the new follower holds the previous one.
  // Registering twice would nest two pool followers.
  hooks.chain_followers = std::make_shared<PoolChainFollower>(hooks.chain_followers);
}

}  // namespace morv::wallet
