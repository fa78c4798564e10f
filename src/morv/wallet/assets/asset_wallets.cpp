/*
 * Fills one WalletHooks object by passing it through each asset kind's registration in turn, so
 * that a single call sets up all of them.
 */
#include "morv/wallet/assets/asset_wallets.hpp"

#include "morv/wallet/assets/clawback.hpp"
#include "morv/wallet/assets/did_hooks.hpp"
#include "morv/wallet/assets/dl_hooks.hpp"
#include "morv/wallet/assets/nft_hooks.hpp"
#include "morv/wallet/assets/pool_hooks.hpp"
#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/assets/tuxa_hooks.hpp"
#include "morv/wallet/assets/vc_hooks.hpp"

namespace morv::wallet {

// `default_tuxas` is taken by value and moved into the first registration, so the later calls must
// not read it.
void register_asset_wallets(WalletHooks& hooks, DefaultTuxaTable default_tuxas) {
  // Keep this order: each kind's classifier is tried after those above it.
  register_tuxa_wallets(hooks, std::move(default_tuxas));
  register_nft_wallets(hooks);
  register_did_wallets(hooks);
  register_clawback(hooks);
  register_vc_wallets(hooks);
  register_pool_wallets(hooks);
  register_dl_wallets(hooks);
  register_trade_manager(hooks);
}

}  // namespace morv::wallet
