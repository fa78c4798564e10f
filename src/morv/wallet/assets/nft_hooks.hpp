#pragma once
// Registers NFT wallets with the state manager (docs/wallet.md, "NFT
// wallets"): the NFT wallet factory, the NFT classifier (`handle_nft`),
// appended to the classifiers (after the tokens'), the NFT store opened
// with the state manager's stores, a chain follower (wrapping the one
// registered before) that hands spent NFT coins to their wallet's
// `remove_coin` and rolls the NFT store back on a reorganisation, NFTs in
// `get_wallet_for_asset_id`, and `get_minter_did` as the minter hook. Pass
// the hooks to WalletStateManager::create.

#include <optional>

#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/state/wallet_hooks.hpp"

namespace morv::wallet {

void register_nft_wallets(WalletHooks& hooks);

// A coin created by an NFT spend (`nft`: the parent's NFT). Neither the old
// nor the new owner's puzzle hash ours: none. The NFT wallet of the old
// owner DID loses the spent parent coin (and goes when it is left empty,
// bound to a DID no DID wallet holds); the wallet of the new owner DID
// answers, created ("NFT Wallet") when missing and the new owner is ours.
async::Task<std::optional<WalletIdentifier>> handle_nft(WalletStateManager& wsm, ParentSpend parent,
                                                        puzzles::UncurriedNFT nft, CoinState state,
                                                        DBWrapper2::Writer* held);

// The DID that minted the NFT of `launcher_coin`: the DID singleton that
// created the launcher, directly or through an intermediate launcher; else
// the owner DID the eve spend set; else none. Asks `peer` for the coins and
// spends on the way (PeerRequestException when it does not answer).
async::Task<std::optional<bytes32>> get_minter_did(WalletStateManager& wsm, Coin launcher_coin, PeerPtr peer);

}  // namespace morv::wallet
