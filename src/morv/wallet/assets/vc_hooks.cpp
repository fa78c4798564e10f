/*
 * Connects credential wallets to the state manager through function pointers and shared objects
 * placed in its hooks. A coin state reaches the classifier, which filters on the coin's amount and
 * the parent's puzzle and passes the rest to handle_vc. That reads the next credential out of the
 * parent's spend and looks for its inner puzzle hash among the key's derivations before it names a
 * wallet. The classifier and the chain follower share the manager's credential store, so the store
 * has to be opened before has_vc_row runs.
 */
#include "morv/wallet/assets/vc_hooks.hpp"

#include <memory>
#include <utility>

#include "morv/wallet/assets/receive_again.hpp"
#include "morv/wallet/assets/vc_store.hpp"
#include "morv/wallet/assets/vc_wallet.hpp"
#include "morv/wallet/puzzles/verified_credential.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

class VcClassifier final : public CoinClassifier {
 public:
  // The two optionals differ: an empty outer one means the coin is not taken for a credential
  // here, while an outer one holding an empty inner one means it was examined by handle_vc and
  // belongs to no wallet.
  async::Task<std::optional<std::optional<WalletIdentifier>>> classify(WalletStateManager& wsm, CoinState state,
                                                                        ParentSpend parent, PeerPtr,
                                                                        std::optional<uint32>,
                                                                        DBWrapper2::Writer* held) override {
    // Only the odd coin is the credential's next generation.
    if (state.coin.amount.value() % 2 == 0 || !puzzles::VerifiedCredential::is_vc(parent.uncurried).first) {
      co_return std::nullopt;
    }
    co_return co_await handle_vc(wsm, std::move(parent), held);
  }
};

async::Task<bool> has_vc_row(WalletStateManager& wsm, bytes32 coin_id, DBWrapper2::Writer* held) {
  const std::optional<VCRecord> found = co_await wsm.vc_store->get_vc_record_by_coin_id(coin_id, held);
  co_return found.has_value();
}


async::Task<void> open_vc_store(WalletStateManager& wsm) {
  std::unique_ptr<VCStore> store = co_await VCStore::create(*wsm.db_wrapper);
  wsm.vc_store = std::move(store);
}

async::Task<std::shared_ptr<WalletProtocol>> make_vc_wallet(WalletStateManager& wsm, WalletInfo info) {
  std::shared_ptr<WalletProtocol> wallet = co_await VCWallet::create(wsm, wsm.main_wallet, std::move(info));
  co_return wallet;
}

}  // namespace

async::Task<std::optional<WalletIdentifier>> handle_vc(WalletStateManager& wsm, ParentSpend parent,
                                                       DBWrapper2::Writer* held) {
  // Declared outside the try so that a spend that throws leaves it empty and ends in the same
  // early return as one that yields no credential.
  std::optional<puzzles::VerifiedCredential> vc;
  try {
    vc = puzzles::VerifiedCredential::get_next_from_coin_spend(parent.spend);
  } catch (const std::exception& e) {
    wsm.log.info("Not a verified credential coin: {}", e.what());
  }
  if (!vc) co_return std::nullopt;
  const std::optional<DerivationRecord> ours =
      co_await wsm.puzzle_store->get_derivation_record_for_puzzle_hash(vc->inner_puzzle_hash, held);
  if (!ours) {
    wsm.log.warning("Verified credential {} is not belong to the current wallet.", vc->launcher_id.to_string());
    co_return std::nullopt;
  }
  wsm.log.info("Found verified credential {}.", vc->launcher_id.to_string());
  std::shared_ptr<VCWallet> wallet = co_await get_or_create_vc_wallet(wsm, held);
  co_return WalletIdentifier{wallet->id(), WalletType::VC};
}

// Call once per hooks object: a second call would overwrite the factory but append a second
// classifier and store opener and wrap the follower again.
void register_vc_wallets(WalletHooks& hooks) {
  hooks.factories[WalletType::VC] = &make_vc_wallet;
  hooks.classifiers.push_back(std::make_shared<VcClassifier>());
  hooks.open_stores.push_back(&open_vc_store);
  hooks.chain_followers = std::make_shared<AssetChainFollower<VCWallet, &WalletStateManager::vc_store>>(
      hooks.chain_followers, WalletType::VC, &has_vc_row, "Credential");
}

}  // namespace morv::wallet
