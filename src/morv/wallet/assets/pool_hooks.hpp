#pragma once
// Registers plot NFT wallets (POOLING_WALLET) with the state manager: the
// spend-history store, opened with the state manager's own stores; the
// wallet factory; and a chain follower (wrapping the one registered before)
// that
//   - follows a spent singleton coin of a pool wallet generation by
//     generation into its history;
//   - creates a pool wallet ("pool_wallet") for a spent launcher among the
//     children of a spent coin of ours whose spend carries a pool state, and
//     records its first singleton coin;
//   - rewinds pool wallets on a rollback and hands them every new peak.
// Pass the hooks to WalletStateManager::create.

#include "morv/wallet/state/wallet_hooks.hpp"

namespace morv::wallet {

void register_pool_wallets(WalletHooks& hooks);

}  // namespace morv::wallet
