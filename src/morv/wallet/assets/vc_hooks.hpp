#pragma once
// Registers the credential wallet with the state manager (docs/wallet.md,
// "Credentials"): the VC wallet factory, the credential classifier
// (`handle_vc`, appended to the classifiers), the credential store opened
// with the state manager's stores, and a chain follower (wrapping the one
// registered before) that hands spent credential coins to the wallet's
// `remove_coin` and rolls the store back on a reorganisation. Pass the
// hooks to WalletStateManager::create.

#include <optional>

#include "morv/wallet/state/wallet_hooks.hpp"

namespace morv::wallet {

void register_vc_wallets(WalletHooks& hooks);

// A coin created by the spend of a credential: the credential wallet
// (created when the key has none) when the credential's holder is one of
// the key's puzzle hashes, else none. A spend that cannot be read as a
// credential (a revocation) answers none too.
async::Task<std::optional<WalletIdentifier>> handle_vc(WalletStateManager& wsm, ParentSpend parent,
                                                       DBWrapper2::Writer* held);

}  // namespace morv::wallet
