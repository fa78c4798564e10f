#pragma once
// Registers token wallets with the state manager: the TUXA wallet factory,
// the token classifier (`handle_tuxa`, tried before every other
// classifier), the token puzzle-hash conversion and the asset lookup.
// Pass the hooks to WalletStateManager::create.

#include <optional>

#include "morv/wallet/assets/tuxa_info.hpp"
#include "morv/wallet/puzzles/tuxa_puzzle.hpp"
#include "morv/wallet/state/wallet_hooks.hpp"

namespace morv::wallet {

// Adds the token entries to `hooks`; `default_tuxas` (a copy is kept) names
// the tokens accepted without `automatically_add_unknown_tuxas`.
void register_tuxa_wallets(WalletHooks& hooks, DefaultTuxaTable default_tuxas = DEFAULT_TUXAS());

// A coin created by a token spend (`args` of the parent's puzzle): the
// token wallet of the asset when the coin is ours and the asset is known or
// unknown ones are accepted; none when the coin is not ours or when the
// asset is recorded as an unacknowledged token ("added_stray_tuxa").
async::Task<std::optional<WalletIdentifier>> handle_tuxa(WalletStateManager& wsm, puzzles::TuxaPuzzleArgs args,
                                                         ParentSpend parent, CoinState state,
                                                         const DefaultTuxaTable& default_tuxas,
                                                         DBWrapper2::Writer* held);

}  // namespace morv::wallet
