#pragma once
// Data-layer stores in trades (docs/wallet.md, "Data-layer store offers"):
// the data-layer wallet's adapter for the trade manager, so that a store can
// be offered, requested and cancelled like other assets, and the store-update
// offer maker (DataLayerWallet::make_update_offer) as the trade manager's
// special kind for store descriptions, with the summary and the filling in
// of graftroot proofs before an offer is completed.

#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/puzzles/puzzle_info.hpp"

namespace morv::wallet {

// Adds the data-layer wallet kind and the store-update offer maker.
void register_dl_trading(TradeManager& manager);

// Whether the description is a store: a singleton around a metadata layer
// whose updater hash is ACS_MU_PH.
bool is_dl_store(const puzzles::PuzzleInfo& info);

}  // namespace morv::wallet
