#pragma once
// Every wallet kind beyond the standard wallet, registered with the state
// manager in one place. The order of registration is the order in which the
// kinds' classifiers look at a coin's parent spend: tokens first, then NFTs,
// identities and clawback payments; plot NFTs (pool wallets) come last and
// are found from their launchers, not by a classifier. Pass the hooks to
// WalletStateManager::create (the wallet service does, through its
// dependencies).

#include "morv/wallet/state/wallet_hooks.hpp"

namespace morv::wallet {

void register_asset_wallets(WalletHooks& hooks);

}  // namespace morv::wallet
