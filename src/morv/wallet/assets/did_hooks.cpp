/*
 * Decides what a newly seen DID coin means for this wallet. The classifier takes odd children of
 * DID spends and passes them to `handle_did`, which looks for a key of ours among the spend's
 * hints. With such a key it rebuilds the puzzle, checks it against the coin and finds or creates
 * the wallet; without one it removes the wallets of that DID. A coin that left us is not at a
 * puzzle hash we hold, so the chain follower feeds such children to the manager's classification
 * itself. Registration wraps the follower that was set before, so the order of registration
 * decides which hooks run inside which.
 */
#include "morv/wallet/assets/did_hooks.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "morv/wallet/assets/did_wallet.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

class DidClassifier final : public CoinClassifier {
 public:
  async::Task<std::optional<std::optional<WalletIdentifier>>> classify(WalletStateManager& wsm, CoinState state,
                                                                        ParentSpend parent, PeerPtr peer,
                                                                        std::optional<uint32>,
                                                                        DBWrapper2::Writer* held) override {
    // The match reads `parent.uncurried` before `parent` is moved into `handle_did` below;
    // swapping the two would read a moved-from value.
    std::optional<puzzles::DidInnerArgs> args = puzzles::match_did_puzzle(parent.uncurried);
    // Only an odd coin is the DID's next generation; the even ones a DID
    // makes (recovery message coins, intermediate launchers) are for the
    // classifiers after this one.
    if (!args || state.coin.amount.value() % 2 == 0) co_return std::nullopt;
    co_return co_await handle_did(wsm, std::move(*args), std::move(parent), std::move(state), std::move(peer), held);
  }
};

// Follows a DID coin of ours that was spent: when its next generation is
// not at one of our puzzle hashes (transferred or recovered away), the
// child is classified, so that `handle_did` can let the wallet go. Every
// other call goes to the hooks registered before.
class DidChainFollower final : public ChainFollowerHooks {
 public:
  explicit DidChainFollower(std::shared_ptr<ChainFollowerHooks> before) : before_(std::move(before)) {}

  async::Task<bool> rewind(std::shared_ptr<WalletProtocol> wallet, uint32 height, DBWrapper2::Writer* held) override {
    co_return co_await before_->rewind(std::move(wallet), height, held);
  }
  async::Task<void> new_peak(std::shared_ptr<WalletProtocol> wallet, uint32 height,
                             const async::Mutex::Guard& lock) override {
    co_await before_->new_peak(std::move(wallet), height, lock);
  }
  async::Task<void> rollback_stores(WalletStateManager& wsm, int64_t height, DBWrapper2::Writer* held) override {
    co_await before_->rollback_stores(wsm, height, held);
  }
  async::Task<void> coin_spent(WalletStateManager& wsm, std::shared_ptr<WalletProtocol> wallet, CoinState state,
                               std::vector<CoinState> children, PeerPtr peer, std::optional<uint32> fork_height,
                               DBWrapper2::Writer* held) override {
    // The cast has to come before the call below, which moves `wallet` away and would leave a null
    // pointer to test.
    const bool is_did = std::dynamic_pointer_cast<DIDWallet>(wallet) != nullptr;
    // The earlier hooks finish first and get their own copy of `children`, since the loop below
    // still reads the list.
    co_await before_->coin_spent(wsm, std::move(wallet), state, children, peer, fork_height, held);
    if (!is_did) co_return;
    for (const CoinState& child : children) {
      // A DID continues in an odd coin: of children with amounts 0 and 1 only the second is looked
      // at. A child without a created height is not on chain yet and is passed over.
      if (child.coin.amount.value() % 2 == 0 || !child.created_height) continue;
      const std::optional<DerivationRecord> ours =
          co_await wsm.puzzle_store->get_derivation_record_for_puzzle_hash(child.coin.puzzle_hash, held);
      // A derivation record for the puzzle hash means the coin is still ours, so only a child
      // without one is classified here.
      if (ours) continue;
      const std::optional<uint32_t> fork = fork_height ? std::optional<uint32_t>(fork_height->value()) : std::nullopt;
      co_await wsm.determine_coin_type(peer, child, fork, held);
    }
  }

 private:
  std::shared_ptr<ChainFollowerHooks> before_;
};

std::string describe(const CoinState& state) {
  return fmt::format("CoinState(coin={}, spent_height={}, created_height={})", state.coin.name().to_string(),
                     state.spent_height ? std::to_string(state.spent_height->value()) : "None",
                     state.created_height ? std::to_string(state.created_height->value()) : "None");
}

}  // namespace

async::Task<std::optional<WalletIdentifier>> handle_did(WalletStateManager& wsm, puzzles::DidInnerArgs args,
                                                        ParentSpend parent, CoinState state, PeerPtr peer,
                                                        DBWrapper2::Writer* held) {
  const bytes32 launcher_id = args.launcher_id();
  std::optional<DerivationRecord> ours;
  // The hint carries the p2 puzzle hash of the new owner, as `transfer_did` writes it into the
  // memo. The first hint with a derivation record of ours decides whose key the puzzle is rebuilt
  // with; the later ones are not looked up.
  for (const bytes32& hint : compute_coin_hints(parent.spend)) {
    std::optional<DerivationRecord> found = co_await wsm.puzzle_store->get_derivation_record_for_puzzle_hash(hint, held);
    if (found) {
      ours = std::move(found);
      break;
    }
  }
  if (!ours) {
    wsm.log.info("Received state for the coin that doesn't belong to us {}", describe(state));
    // The wallets to drop are collected first and removed in a second loop, because erasing from
    // `wsm.wallets` while iterating over it would invalidate the iterator in use.
    std::vector<std::shared_ptr<DIDWallet>> gone;
    for (const auto& [id, wallet] : wsm.wallets) {
      auto did = std::dynamic_pointer_cast<DIDWallet>(wallet);
      if (!did) continue;
      co_await did->reload(held);
      // The launcher id is optional, so a wallet whose DID is not launched yet never equals
      // `launcher_id` and stays. A wallet in recovery also stays: its coin sits under a foreign
      // key until the recovery spend lands.
      if (did->launcher_id() != launcher_id || did->did_info().sent_recovery_transaction) continue;
      // The solution of an untrusted peer proves nothing: while the coin
      // still sits at this wallet's own DID puzzle hash, nothing is removed.
      if (!parent.trusted && did->did_info().current_inner &&
          puzzles::create_singleton_puzzle_hash(did->get_inner_puzzle_hash(), launcher_id) ==
              state.coin.puzzle_hash) {
        continue;
      }
      gone.push_back(std::move(did));
    }
    for (const std::shared_ptr<DIDWallet>& did : gone) {
      // The row goes before the entry in the map, so a failing delete leaves the wallet
      // registered. The shared pointer in `gone` keeps the object alive for the log and the event
      // after the erase.
      co_await wsm.user_store->delete_wallet(did->id().value(), held);
      wsm.wallets.erase(did->id().value());
      wsm.log.info("Removed DID wallet {}, Launch_ID: {}", did->id().value(), launcher_id.to_string());
      wsm.state_changed("wallet_removed", did->id().value());
    }
    co_return std::nullopt;
  }

  // The puzzle is rebuilt from our key and the parent's list hash, number needed and metadata. If
  // its singleton hash equals the coin's puzzle hash, the transfer changed nothing but the owner,
  // and `inner` is the coin's real inner puzzle.
  const Program p2 = puzzles::puzzle_for_pk(ours->pubkey);
  Program inner = puzzles::create_innerpuz(p2, {}, args.num_verification, launcher_id, args.metadata,
                                           args.recovery_list_hash);
  if (puzzles::create_singleton_puzzle_hash(bytes32(inner.get_tree_hash()), launcher_id) != state.coin.puzzle_hash) {
    // The second try stands for a transfer without recovery, as `transfer_did` makes it when
    // `with_recovery` is false: empty list, zero needed, same metadata. If that does not match
    // either, the puzzle cannot be rebuilt and no wallet is made.
    inner = puzzles::create_innerpuz(p2, {}, uint64(0), launcher_id, args.metadata);
    if (puzzles::create_singleton_puzzle_hash(bytes32(inner.get_tree_hash()), launcher_id) !=
        state.coin.puzzle_hash) {
      wsm.log.error("DID puzzle hash doesn't match, please check curried parameters.");
      co_return std::nullopt;
    }
    wsm.log.info("DID recovery list was reset by the previous owner.");
  }

  std::vector<bytes32> ids{launcher_id};
  const std::optional<uint32> no_fork;
  const std::vector<CoinState> launchers = co_await wsm.wallet_node.get_coin_state(std::move(ids), peer, no_fork);
  // A coin's id is the hash of its contents, so comparing it with `launcher_id` rejects an answer
  // about some other coin.
  if (launchers.empty() || launchers.front().coin.name() != launcher_id) {
    wsm.log.warning("Could not find the launch coin with ID: {}", launcher_id.to_string());
    co_return std::nullopt;
  }
  // An existing wallet of this DID is returned before anything is created;
  // `create_new_did_wallet_from_coin_spend` would throw on a second one.
  for (const auto& [id, wallet] : wsm.wallets) {
    auto did = std::dynamic_pointer_cast<DIDWallet>(wallet);
    if (did && did->launcher_id() == launcher_id) co_return WalletIdentifier{did->id(), WalletType::DECENTRALIZED_ID};
  }
  const std::string did_address = encode_did(launcher_id);
  std::string name = "DID " + did_address;
  const std::shared_ptr<DIDWallet> wallet = co_await DIDWallet::create_new_did_wallet_from_coin_spend(
      wsm, wsm.main_wallet, launchers.front().coin, inner, parent.spend, std::move(name), held);
  JsonObject data;
  data.set("did_id", Json(did_address));
  wsm.state_changed("wallet_created", wallet->id().value(), Json(std::move(data)));
  co_return WalletIdentifier{wallet->id(), WalletType::DECENTRALIZED_ID};
}

void register_did_wallets(WalletHooks& hooks) {
  hooks.factories[WalletType::DECENTRALIZED_ID] = [](WalletStateManager& wsm,
                                                     WalletInfo info) -> async::Task<std::shared_ptr<WalletProtocol>> {
    std::shared_ptr<WalletProtocol> wallet = co_await DIDWallet::create(wsm, wsm.main_wallet, std::move(info));
    co_return wallet;
  };
  hooks.classifiers.push_back(std::make_shared<DidClassifier>());
  // The argument is the follower registered so far, and the new one replaces it while holding it
  // inside. Calling this function twice would nest two followers and list the classifier twice.
  hooks.chain_followers = std::make_shared<DidChainFollower>(hooks.chain_followers);
}

}  // namespace morv::wallet
