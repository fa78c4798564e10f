#pragma once
// Registers identity (DID) wallets with the state manager: the
// DECENTRALIZED_ID wallet factory, the identity classifier (`handle_did`),
// appended to the classifiers, and a chain follower (wrapping the one
// registered before) that classifies the next generation of a spent DID of
// ours when it left our puzzle hashes, so that the wallet of a DID
// transferred or recovered away goes. Pass the hooks to
// WalletStateManager::create.

#include <optional>

#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "morv/wallet/state/wallet_hooks.hpp"

namespace morv::wallet {

void register_did_wallets(WalletHooks& hooks);

// A coin created by a DID spend (`args`: the parent's DID inner values).
// When no hint of the parent spend is ours the DID left this wallet: every
// DID wallet of that DID that sent no recovery is deleted ("wallet_removed"),
// except, on an untrusted peer's word, one whose DID still sits at the
// coin's puzzle hash around its current inner puzzle. Otherwise the DID
// wallet of the launcher, created when missing ("wallet_created").
async::Task<std::optional<WalletIdentifier>> handle_did(WalletStateManager& wsm, puzzles::DidInnerArgs args,
                                                        ParentSpend parent, CoinState state, PeerPtr peer,
                                                        DBWrapper2::Writer* held);

}  // namespace morv::wallet
