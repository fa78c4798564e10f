#pragma once
// Every wallet kind beyond the standard wallet, and the trade manager that
// trades them, registered with the state manager in one place. The order of registration is the order in which the
// kinds' classifiers look at a coin's parent spend: tokens first, then NFTs,
// identities and clawback payments; plot NFTs (pool wallets) and data-layer
// stores come last and are found from their launchers, not by a classifier. Pass the hooks to
// WalletStateManager::create (the wallet service does, through its
// dependencies).

#include "morv/wallet/assets/tuxa_info.hpp"
#include "morv/wallet/state/wallet_hooks.hpp"

namespace morv::wallet {

// `default_tuxas`: the built-in token table the token kind accepts tokens
// of without `automatically_add_unknown_tuxas`.
void register_asset_wallets(WalletHooks& hooks, DefaultTuxaTable default_tuxas = DEFAULT_TUXAS());

}  // namespace morv::wallet
