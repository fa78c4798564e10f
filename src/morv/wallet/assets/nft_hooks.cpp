#include "morv/wallet/assets/nft_hooks.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morv/util/hex.hpp"
#include "morv/wallet/assets/nft_store.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/assets/receive_again.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet {

namespace {

std::string did_text(const std::optional<bytes32>& did) { return did ? did->to_string() : "None"; }

// What an NFT spend did, as far as the owner goes: the p2 puzzle hashes
// before and after and the owner DID before and after. None when the spend
// cannot be read (the peer's solution, anyone's NFT): such a coin is not
// classified. The p2 puzzle runs under the block cost limit.
struct NftMove {
  bytes32 old_puzzle_hash;
  bytes32 new_puzzle_hash;
  std::optional<bytes32> old_did;
  std::optional<bytes32> new_did;
};

std::optional<NftMove> read_move(WalletStateManager& wsm, const puzzles::UncurriedNFT& nft, const CoinSpend& spend) {
  NftMove move;
  move.old_puzzle_hash = bytes32(nft.p2_puzzle.get_tree_hash());
  try {
    const Program solution = spend.solution.to_program();
    move.new_puzzle_hash = puzzles::get_metadata_and_phs(nft, solution).destination;
    if (nft.supports_did) {
      move.old_did = nft.owner_did;
      move.new_did = nft.owner_did;
      const std::optional<Bytes> named = puzzles::get_new_owner_did(nft, solution);
      if (named && named->empty()) {
        move.new_did.reset();
      } else if (named && named->size() == bytes32::size()) {
        move.new_did = bytes32(ByteSpan(*named));
      } else if (named) {
        wsm.log.warning("NFT {} names an owner DID of {} bytes; not classified",
                        nft.singleton_launcher_id.to_string(), named->size());
        return std::nullopt;
      }
    }
  } catch (const std::exception& e) {
    wsm.log.warning("Cannot read the spend of NFT {}: {}", nft.singleton_launcher_id.to_string(), e.what());
    return std::nullopt;
  }
  return move;
}

class NftClassifier final : public CoinClassifier {
 public:
  async::Task<std::optional<std::optional<WalletIdentifier>>> classify(WalletStateManager& wsm, CoinState state,
                                                                        ParentSpend parent, PeerPtr,
                                                                        std::optional<uint32>,
                                                                        DBWrapper2::Writer* held) override {
    std::optional<puzzles::UncurriedNFT> nft = puzzles::UncurriedNFT::uncurry(parent.uncurried);
    // Only the odd coin is the NFT's next generation; even coins an NFT spend
    // makes are for the classifiers after this one.
    if (!nft || state.coin.amount.value() % 2 == 0) co_return std::nullopt;
    co_return co_await handle_nft(wsm, std::move(parent), std::move(*nft), std::move(state), held);
  }
};

async::Task<bool> has_nft_row(WalletStateManager& wsm, bytes32 coin_id, DBWrapper2::Writer* held) {
  const bool found = co_await wsm.nft_store->exists(coin_id, held);
  co_return found;
}


async::Task<void> open_nft_store(WalletStateManager& wsm) {
  std::unique_ptr<WalletNftStore> store = co_await WalletNftStore::create(*wsm.db_wrapper);
  wsm.nft_store = std::move(store);
}

// An NFT wallet holds an asset id that is the hex of an NFT id in the store
// under its wallet id; other wallets go to `before`.
async::Task<bool> holds_nft(std::function<async::Task<bool>(std::shared_ptr<WalletProtocol>, std::string)> before,
                            std::shared_ptr<WalletProtocol> wallet, std::string asset_id) {
  if (auto nft = std::dynamic_pointer_cast<NFTWallet>(wallet)) {
    std::optional<bytes32> nft_id;
    try {
      nft_id = bytes32::from_hexstr(asset_id);
    } catch (const std::exception&) {
      co_return false;
    }
    const std::optional<std::uint32_t> wallet_id = nft->id().value();
    const std::optional<NFTCoinInfo> held = co_await nft->wallet_state_manager().nft_store->get_nft_by_id(*nft_id, wallet_id);
    co_return held.has_value();
  }
  if (!before) co_return false;
  co_return co_await before(std::move(wallet), std::move(asset_id));
}

// The spend of a spent coin, or none when the peer does not know the coin or
// it is unspent.
async::Task<std::optional<CoinSpend>> spend_of(WalletStateManager& wsm, bytes32 coin_id, PeerPtr peer) {
  std::vector<bytes32> ids{coin_id};
  const std::optional<uint32> no_fork;
  const std::vector<CoinState> states = co_await wsm.wallet_node.get_coin_state(std::move(ids), peer, no_fork);
  if (states.empty() || states.front().coin.name() != coin_id || !states.front().spent_height) co_return std::nullopt;
  CoinSpend spend = co_await wsm.wallet_node.fetch_coin_spend_for_coin_state(states.front(), peer);
  co_return spend;
}

// The DID whose singleton `spend` spends, if it is one.
std::optional<bytes32> did_of(const CoinSpend& spend) {
  const std::optional<puzzles::DidInnerArgs> did =
      puzzles::match_did_puzzle(uncurry_puzzle(spend.puzzle_reveal.to_program()));
  if (!did) return std::nullopt;
  return did->launcher_id();
}

}  // namespace

async::Task<std::optional<WalletIdentifier>> handle_nft(WalletStateManager& wsm, ParentSpend parent,
                                                        puzzles::UncurriedNFT nft, CoinState,
                                                        DBWrapper2::Writer* held) {
  const std::optional<NftMove> move = read_move(wsm, nft, parent.spend);
  if (!move) co_return std::nullopt;
  const std::optional<DerivationRecord> new_ours =
      co_await wsm.puzzle_store->get_derivation_record_for_puzzle_hash(move->new_puzzle_hash, held);
  const std::optional<DerivationRecord> old_ours =
      co_await wsm.puzzle_store->get_derivation_record_for_puzzle_hash(move->old_puzzle_hash, held);
  if (!new_ours && !old_ours) co_return std::nullopt;

  std::optional<WalletIdentifier> answer;
  const auto snapshot = wsm.wallets;
  for (const auto& [id, wallet] : snapshot) {
    auto nft_wallet = std::dynamic_pointer_cast<NFTWallet>(wallet);
    if (!nft_wallet) continue;
    const std::optional<bytes32> did = nft_wallet->get_did();
    if (did == move->old_did && old_ours) {
      wsm.log.info("Removing old NFT, NFT_ID:{}, DID_ID:{}", nft.singleton_launcher_id.to_string(),
                   did_text(move->old_did));
      if (parent.parent_state.spent_height) {
        co_await nft_wallet->remove_coin(parent.parent_state.coin, *parent.parent_state.spent_height, held);
      }
    }
    // A wallet that let itself go with the old coin takes nothing.
    if (!answer && did == move->new_did && new_ours && wsm.wallets.count(id) != 0) {
      answer = WalletIdentifier{nft_wallet->id(), WalletType::NFT};
    }
  }
  if (answer || !new_ours) co_return answer;
  std::optional<std::string> name = "NFT Wallet";
  const std::shared_ptr<NFTWallet> made =
      co_await NFTWallet::create_new_nft_wallet(wsm, wsm.main_wallet, move->new_did, std::move(name), held);
  co_return WalletIdentifier{made->id(), WalletType::NFT};
}

async::Task<std::optional<bytes32>> get_minter_did(WalletStateManager& wsm, Coin launcher_coin, PeerPtr peer) {
  // A launcher a DID made: its parent is the DID singleton, or an
  // intermediate launcher the DID singleton made.
  const std::optional<CoinSpend> parent = co_await spend_of(wsm, launcher_coin.parent_coin_info, peer);
  if (parent) {
    if (std::optional<bytes32> did = did_of(*parent)) co_return did;
    if (puzzles::is_intermediate_launcher(uncurry_puzzle(parent->puzzle_reveal.to_program()))) {
      const std::optional<CoinSpend> grandparent = co_await spend_of(wsm, parent->coin.parent_coin_info, peer);
      if (grandparent) {
        if (std::optional<bytes32> did = did_of(*grandparent)) co_return did;
      }
    }
  }
  // Otherwise the owner the eve spend set (a mint with a DID names it there).
  const bytes32 launcher_id = launcher_coin.name();
  const std::optional<uint32> no_fork;
  const std::vector<CoinState> children = co_await wsm.wallet_node.fetch_children(launcher_id, peer, no_fork);
  for (const CoinState& child : children) {
    if (child.coin.amount.value() % 2 == 0 || !child.spent_height) continue;
    const CoinSpend eve = co_await wsm.wallet_node.fetch_coin_spend_for_coin_state(child, peer);
    const std::optional<puzzles::UncurriedNFT> nft =
        puzzles::UncurriedNFT::uncurry(uncurry_puzzle(eve.puzzle_reveal.to_program()));
    if (!nft || !nft->supports_did) co_return std::nullopt;
    std::optional<Bytes> owner;
    try {
      owner = puzzles::get_new_owner_did(*nft, eve.solution.to_program());
    } catch (const std::exception& e) {
      wsm.log.warning("Cannot read the eve spend of NFT {}: {}", launcher_id.to_string(), e.what());
    }
    if (owner && owner->size() == bytes32::size()) co_return bytes32(ByteSpan(*owner));
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

void register_nft_wallets(WalletHooks& hooks) {
  hooks.factories[WalletType::NFT] = &make_nft_wallet;
  hooks.get_minter_did = &get_minter_did;
  hooks.open_stores.push_back(&open_nft_store);
  hooks.classifiers.push_back(std::make_shared<NftClassifier>());
  hooks.chain_followers = std::make_shared<AssetChainFollower<NFTWallet, &WalletStateManager::nft_store>>(
      hooks.chain_followers, WalletType::NFT, &has_nft_row, "NFT");
  // The wrapper is no coroutine: `before` is copied into the frame of
  // holds_nft as a parameter.
  auto before = hooks.holds_asset;
  hooks.holds_asset = [before](std::shared_ptr<WalletProtocol> wallet, std::string asset_id) {
    return holds_nft(before, std::move(wallet), std::move(asset_id));
  };
}

}  // namespace morv::wallet
