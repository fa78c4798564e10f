#pragma once
// What the state manager asks of the wallet kinds beyond the standard
// wallet (tokens, identities, NFTs, credentials, pooling, data layer), of
// offers and of puzzle decorators. (Notifications are the state manager's
// own: notification_manager.hpp.) Each is an interface whose default does
// nothing, so that the state manager runs with the standard wallet alone;
// the asset wallets register their own.
//
// Loop-only: not thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/async/mutex.hpp"
#include "morv/async/task.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/coin_state.hpp"
#include "morv/types/program.hpp"
#include "morv/util/json.hpp"
#include "morv/wallet/clawback_metadata.hpp"
#include "morv/wallet/puzzles/puzzle_info.hpp"
#include "morv/wallet/wallet_protocol.hpp"
#include "morv/wallet/wallet_records.hpp"
#include "morv/wallet/state/wallet_node_link.hpp"

namespace morv::wallet {

class WalletStateManager;

// Hooks called while a coin state is applied get the writer scope of that
// state (`held`): their writes join it and roll back with it.

// Offers: which coins they lock and what happens when an offer's spend is
// refused or one of their coins is spent.
class TradeHooks {
 public:
  // Trade states that make a removal's failure worth acting on.
  enum class TradeStatus { PENDING_ACCEPT, PENDING_CONFIRM, PENDING_CANCEL, OTHER };
  struct TradeRef {
    bytes32 trade_id;
    TradeStatus status = TradeStatus::OTHER;
  };

  virtual ~TradeHooks() = default;
  // Coins of pending offers, by coin id.
  virtual async::Task<std::unordered_map<bytes32, Coin>> get_locked_coins(std::optional<uint32> /*wallet_id*/) {
    co_return std::unordered_map<bytes32, Coin>{};
  }
  virtual async::Task<std::optional<TradeRef>> get_trade_by_coin(Coin /*coin*/) { co_return std::nullopt; }
  virtual async::Task<void> fail_pending_offer(bytes32 /*trade_id*/) { co_return; }
  virtual async::Task<std::vector<bytes32>> get_coins_of_interest() { co_return std::vector<bytes32>{}; }
  virtual async::Task<void> coins_of_interest_farmed(CoinState /*state*/, std::optional<uint32> /*fork_height*/,
                                                     PeerPtr /*peer*/, DBWrapper2::Writer* /*held*/) {
    co_return;
  }
};

// Adapts a standard spend's outputs and solution for a decorated puzzle
// (clawback); the default passes everything through.
class PuzzleDecoratorManager {
 public:
  virtual ~PuzzleDecoratorManager() = default;
  virtual bytes32 decorate_target_puzzle_hash(const Program& /*inner_puzzle*/, const bytes32& target) const {
    return target;
  }
  virtual std::vector<Bytes> decorate_memos(const Program& /*inner_puzzle*/, const bytes32& /*target*/,
                                            std::vector<Bytes> memos) const {
    return memos;
  }
  virtual Program solve(const Program& /*inner_puzzle*/, const std::vector<Payment>& /*target_payments*/,
                        const Program& solution) const {
    return solution;
  }
};

// The parent spend of a coin to classify: run and checked to create the
// coin before any classifier sees it.
struct ParentSpend {
  CoinState parent_state;
  CoinSpend spend;
  UncurriedPuzzle uncurried;  // the parent's puzzle reveal, uncurried once
  // The answer came from a trusted peer. The solution of an untrusted peer
  // is not proved (nothing checks its signature): a classifier must not
  // delete or move wallet state on it.
  bool trusted = false;
};

// One kind of asset recognised from the parent spend (token, NFT, identity,
// clawback, credential). `classify` answers nothing when the puzzle is not
// its kind, so that the next classifier is tried; otherwise its decision
// (a wallet, or none when the coin is not ours or fully recorded already).
class CoinClassifier {
 public:
  virtual ~CoinClassifier() = default;
  virtual async::Task<std::optional<std::optional<WalletIdentifier>>> classify(WalletStateManager& wsm,
                                                                                CoinState state,
                                                                                ParentSpend parent, PeerPtr peer,
                                                                                std::optional<uint32> fork_height,
                                                                                DBWrapper2::Writer* held) = 0;
};

// Wallet kinds whose state follows the chain (pooling): rewinding on a
// rollback, learning of new peaks.
class ChainFollowerHooks {
 public:
  virtual ~ChainFollowerHooks() = default;
  // True when the wallet must be removed (it did not exist at `height`).
  // Runs inside the rollback's writer scope `held`.
  virtual async::Task<bool> rewind(std::shared_ptr<WalletProtocol> /*wallet*/, uint32 /*height*/, DBWrapper2::Writer* /*held*/) {
    co_return false;
  }
  // `lock` is the state manager's guard, held by the caller.
  virtual async::Task<void> new_peak(std::shared_ptr<WalletProtocol> /*wallet*/, uint32 /*height*/,
                                     const async::Mutex::Guard& /*lock*/) {
    co_return;
  }
  // Rolls stores of asset kinds (NFTs) back above `height`, inside the
  // rollback's writer scope.
  virtual async::Task<void> rollback_stores(WalletStateManager& /*wsm*/, int64_t /*height*/, DBWrapper2::Writer* /*held*/) {
    co_return;
  }
  // A coin of `wallet` was seen spent (after the standard records are
  // written): singletons are followed, launchers among the children become
  // wallets.
  virtual async::Task<void> coin_spent(WalletStateManager& /*wsm*/, std::shared_ptr<WalletProtocol> /*wallet*/,
                                       CoinState /*state*/, std::vector<CoinState> /*children*/, PeerPtr /*peer*/,
                                       std::optional<uint32> /*fork_height*/, DBWrapper2::Writer* /*held*/) {
    co_return;
  }
};

// A chain follower registered on top of the one registered before it:
// every call goes on to that one. A kind overrides what it adds and calls
// the base first.
class ChainedFollower : public ChainFollowerHooks {
 public:
  explicit ChainedFollower(std::shared_ptr<ChainFollowerHooks> before) : before_(std::move(before)) {}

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
    co_await before_->coin_spent(wsm, std::move(wallet), std::move(state), std::move(children), std::move(peer),
                                 fork_height, held);
  }

 private:
  std::shared_ptr<ChainFollowerHooks> before_;
};

// Builds the wallet object of a stored wallet row.
using WalletFactory = std::function<async::Task<std::shared_ptr<WalletProtocol>>(WalletStateManager&, WalletInfo)>;

struct WalletHooks {
  std::shared_ptr<TradeHooks> trades = std::make_shared<TradeHooks>();
  // Open the stores of asset kinds on the key's database (the NFT store),
  // in order, when the state manager opens its own, after the user store.
  std::vector<std::function<async::Task<void>(WalletStateManager&)>> open_stores;
  // Wallet kinds other than the standard one, by type; rows of kinds not
  // here are skipped at login.
  std::map<WalletType, WalletFactory> factories;
  // Tried in order on a coin's parent spend.
  std::vector<std::shared_ptr<CoinClassifier>> classifiers;
  std::shared_ptr<ChainFollowerHooks> chain_followers = std::make_shared<ChainFollowerHooks>();
  // The puzzle hash a wallet of another kind shows for one of its coins'
  // puzzle hashes (a token's inner puzzle hash); the default keeps it.
  // Reads through `held` when given (a wallet made in the same scope).
  std::function<async::Task<bytes32>(std::shared_ptr<WalletProtocol>, bytes32, const DBWrapper2::Scope*)>
      convert_puzzle_hash = [](std::shared_ptr<WalletProtocol>, bytes32 puzzle_hash,
                               const DBWrapper2::Scope*) -> async::Task<bytes32> { co_return puzzle_hash; };
  // Whether a wallet of another kind holds the asset named by its id in hex
  // (a token's asset id, a data-layer launcher id, an NFT id).
  std::function<async::Task<bool>(std::shared_ptr<WalletProtocol>, std::string)> holds_asset;
  // Whether a wallet of another kind holds what a puzzle description
  // describes (a token wallet: its "tail").
  std::function<bool(const WalletProtocol&, const puzzles::PuzzleInfo&)> matches_puzzle_info;
  // Makes the wallet a description's asset needs, by the description's
  // type ("TUXA"); kinds not here get none.
  using PuzzleInfoWalletMaker = std::function<async::Task<std::shared_ptr<WalletProtocol>>(
      WalletStateManager&, puzzles::PuzzleInfo, std::optional<std::string>)>;
  std::map<std::string, PuzzleInfoWalletMaker, std::less<>> asset_to_wallet_map;
  // The decorator manager of a decorator list (the configuration's
  // `puzzle_decorators` entry, or a send's override).
  std::function<std::shared_ptr<PuzzleDecoratorManager>(const std::vector<Json>&)> decorators =
      [](const std::vector<Json>&) { return std::make_shared<PuzzleDecoratorManager>(); };
  // The DID that minted the NFT of a launcher coin (the NFT kind sets it);
  // none: no minter DID is recorded.
  std::function<async::Task<std::optional<bytes32>>(WalletStateManager&, Coin, PeerPtr)> get_minter_did;
  // A new coin that classification gave to no wallet, or to one that a
  // kind following it anyway overrides (the data layer: coins of its store
  // singletons and mirrors); none leaves the decision as it is. Reads
  // through `held`.
  std::function<async::Task<std::optional<WalletIdentifier>>(WalletStateManager&, CoinState, bytes32,
                                                             const DBWrapper2::Scope*)>
      claim_coin;
  // Claims the clawback coins that are due, after each new peak while the
  // configuration's `auto_claim` is enabled (called holding nothing); none:
  // nothing is claimed.
  std::function<async::Task<void>(WalletStateManager&, AutoClaimSettings)> auto_claim;
};

}  // namespace morv::wallet
