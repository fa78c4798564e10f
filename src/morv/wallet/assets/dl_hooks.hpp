#pragma once
// Registers the data-layer wallet (DATA_LAYER) with the state manager: the
// DataLayerStore, opened with the state manager's own stores; the wallet
// factory; the claim of new coins that are store singletons the wallet
// holds a record of, or mirror coins; and a chain follower (wrapping the one
// registered before) that
//   - hands each spent coin of the wallet to singleton_removed and follows
//     the store on through generations created and spent in one block;
//   - tracks a spent store launcher among the children of a spent coin when
//     its inner puzzle hash is the key's (creating the wallet when there is
//     none), after the pool kind has had its look at the launcher;
//   - deletes store records confirmed above a rollback's height.
// Pass the hooks to WalletStateManager::create.

#include "morv/wallet/state/wallet_hooks.hpp"

namespace morv::wallet {

void register_dl_wallets(WalletHooks& hooks);

}  // namespace morv::wallet
