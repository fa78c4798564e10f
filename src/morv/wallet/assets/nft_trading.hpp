#pragma once
// NFTs in trades (docs/wallet.md, "NFT royalty offers"): the NFT wallet's
// adapter for the trade manager, so that NFTs can be offered, requested and
// cancelled like other assets, and the royalty-offer maker
// (NFTWallet::make_nft1_offer) as the trade manager's special kind for NFTs
// with a royalty transfer program.

#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/puzzles/puzzle_info.hpp"

namespace morv::wallet {

// Adds the NFT wallet kind and the royalty-offer maker to the manager.
void register_nft_trading(TradeManager& manager);

// Whether the description is an NFT with royalties: exactly the layers
// singleton, metadata and ownership, the ownership layer's transfer program
// a royalty transfer program.
bool is_royalty_nft(const puzzles::PuzzleInfo& info);

}  // namespace morv::wallet
