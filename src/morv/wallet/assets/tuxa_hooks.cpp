/*
 * Connects token wallets to the wallet hooks and decides which wallet a coin created by a token
 * spend belongs to. The classifier registered here recognises the parent's token puzzle and passes
 * the coin to handle_tuxa, which returns a wallet or, for an asset that is not accepted, records
 * it and returns none. The hooks for puzzle info, puzzle hashes and held assets are wrapped: token
 * wallets are answered here and other wallets go to the hook that was set before. Hooks meant as
 * that fallback must therefore be in place before register_tuxa_wallets runs.
 */
#include "morv/wallet/assets/tuxa_hooks.hpp"

#include <memory>
#include <utility>

#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

class TuxaClassifier final : public CoinClassifier {
 public:
  explicit TuxaClassifier(DefaultTuxaTable default_tuxas) : default_tuxas_(std::move(default_tuxas)) {}

  // The two optionals mean different things. An empty outer one says the parent's puzzle is not a
  // token puzzle, so this classifier makes no decision; a filled outer one with an empty inner one
  // says it is a token spend but the coin gets no wallet.
  async::Task<std::optional<std::optional<WalletIdentifier>>> classify(WalletStateManager& wsm, CoinState state,
                                                                        ParentSpend parent, PeerPtr,
                                                                        std::optional<uint32>,
                                                                        DBWrapper2::Writer* held) override {
    const std::optional<puzzles::TuxaPuzzleArgs> args = puzzles::match_tuxa_puzzle(parent.uncurried);
    if (!args) co_return std::nullopt;
    // The table is passed by reference into a coroutine that can suspend, so this classifier has
    // to stay alive until the call finishes.
    co_return co_await handle_tuxa(wsm, *args, std::move(parent), std::move(state), default_tuxas_, held);
  }

 private:
  DefaultTuxaTable default_tuxas_;
};

}  // namespace

async::Task<std::optional<WalletIdentifier>> handle_tuxa(WalletStateManager& wsm, puzzles::TuxaPuzzleArgs args,
                                                         ParentSpend parent, CoinState state,
                                                         const DefaultTuxaTable& default_tuxas,
                                                         DBWrapper2::Writer* held) {
  std::optional<DerivationRecord> ours;
  // The search stops at the first hint that has a derivation record, and that record supplies the
  // key for the check below.
  for (const bytes32& hint : compute_coin_hints(parent.spend)) {
    std::optional<DerivationRecord> found = co_await wsm.puzzle_store->get_derivation_record_for_puzzle_hash(hint, held);
    if (found) {
      ours = std::move(found);
      break;
    }
  }
  if (!ours) {
    wsm.log.info("Received state for the coin that doesn't belong to us CoinState(coin={})",
                 state.coin.name().to_string());
    co_return std::nullopt;
  }
  const bytes32 inner_puzzle_hash = puzzles::puzzle_hash_for_pk(ours->pubkey);
  // A hint is only data in the spend and does not prove where this coin went. Rebuilding the token
  // puzzle hash from the asset id and our key, and comparing it with the coin's own, ties the coin
  // to both.
  if (puzzles::tuxa_puzzle_hash(args.asset_id, inner_puzzle_hash) != state.coin.puzzle_hash) co_return std::nullopt;

  const std::string asset_hex = args.asset_id.to_string();
  const bool known = default_tuxas.find(asset_hex) != default_tuxas.end();
  const YAML::Node auto_add = wsm.config["automatically_add_unknown_tuxas"];
  // A missing or non-scalar setting counts as off. A scalar that does not read as a boolean makes
  // as<bool> throw, but only for assets outside the default table, since `known` is tested first.
  if (known || (auto_add && auto_add.IsScalar() && auto_add.as<bool>())) {
    std::optional<std::string> no_name;
    const std::shared_ptr<TUXAWallet> wallet = co_await TUXAWallet::get_or_create_wallet_for_tuxa(
        wsm, wsm.main_wallet, asset_hex, std::move(no_name), held, &default_tuxas);
    co_return WalletIdentifier{wallet->id(), WalletType::TUXA};
  }
  std::optional<std::uint32_t> seen_at;
  // The parent's spend is what creates this coin, so its height tells when the token was seen; it
  // stays empty when the parent state has no spent height.
  if (parent.parent_state.spent_height) seen_at = parent.parent_state.spent_height->value();
  std::string stray_name = default_wallet_name_for_unknown_tuxa(asset_hex);
  co_await wsm.interested_store->add_unacknowledged_token(args.asset_id, std::move(stray_name), seen_at,
                                                          parent.parent_state.coin.puzzle_hash, held);
  // Sent after the token has been added, so the notice does not come before the entry it is about.
  wsm.state_changed("added_stray_tuxa");
  co_return std::nullopt;
}

void register_tuxa_wallets(WalletHooks& hooks, DefaultTuxaTable default_tuxas) {
  hooks.factories[WalletType::TUXA] = [](WalletStateManager& wsm,
                                         WalletInfo info) -> async::Task<std::shared_ptr<WalletProtocol>> {
    std::shared_ptr<WalletProtocol> wallet = co_await TUXAWallet::create(wsm, wsm.main_wallet, std::move(info));
    co_return wallet;
  };
  // Placed at the front so it is asked before the classifiers already registered. The table moves
  // into the classifier here and must not be used further down.
  hooks.classifiers.insert(hooks.classifiers.begin(), std::make_shared<TuxaClassifier>(std::move(default_tuxas)));

  hooks.asset_to_wallet_map["TUXA"] = [](WalletStateManager& wsm, puzzles::PuzzleInfo info,
                                         std::optional<std::string> name)
      -> async::Task<std::shared_ptr<WalletProtocol>> {
    std::shared_ptr<WalletProtocol> wallet =
        co_await TUXAWallet::create_from_puzzle_info(wsm, wsm.main_wallet, std::move(info), std::move(name));
    co_return wallet;
  };
  auto matches_before = hooks.matches_puzzle_info;
  // This hook is synchronous and can take the wallet by reference; the two coroutine hooks below
  // take a shared_ptr by value, which keeps the wallet alive while they are suspended.
  hooks.matches_puzzle_info = [matches_before](const WalletProtocol& wallet, const puzzles::PuzzleInfo& info) {
    if (const auto* tuxa = dynamic_cast<const TUXAWallet*>(&wallet)) return tuxa->match_puzzle_info(info);
    return matches_before ? matches_before(wallet, info) : false;
  };

  auto convert_before = hooks.convert_puzzle_hash;
  hooks.convert_puzzle_hash = [convert_before](std::shared_ptr<WalletProtocol> wallet, bytes32 puzzle_hash,
                                               const DBWrapper2::Scope* held) -> async::Task<bytes32> {
    auto convert = convert_before;  // the closure may be gone once this suspends
    if (auto tuxa = std::dynamic_pointer_cast<TUXAWallet>(wallet)) {
      co_return co_await tuxa->convert_puzzle_hash(puzzle_hash, held);
    }
    co_return co_await convert(std::move(wallet), puzzle_hash, held);
  };

  auto holds_before = hooks.holds_asset;
  hooks.holds_asset = [holds_before](std::shared_ptr<WalletProtocol> wallet,
                                     std::string asset_id) -> async::Task<bool> {
    // Copied into the coroutine for the same reason as `convert` above: captures belong to the
    // closure, not to the suspended coroutine.
    auto holds = holds_before;
    if (auto tuxa = std::dynamic_pointer_cast<TUXAWallet>(wallet)) co_return tuxa->get_asset_id() == asset_id;
    // With no earlier hook, a wallet that is not a token wallet holds no asset.
    if (!holds) co_return false;
    co_return co_await holds(std::move(wallet), std::move(asset_id));
  };
}

}  // namespace morv::wallet
