#pragma once
// Stores filled directly for benchmarks that read many records: NFTs with
// full metadata in a new NFT wallet, copies of one trade under many ids.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet::testing {

// 32 bytes of `kind` with `n` in the first four.
inline bytes32 nft_numbered(std::uint32_t n, std::uint8_t kind) {
  Bytes b(32, kind);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return bytes32(b);
}

// A new NFT wallet of `count` NFTs with full metadata, each with the
// ownership layer; its id.
inline async::Task<std::uint32_t> fill_nfts(WalletStateManager* wsm, std::uint32_t count) {
  const std::optional<bytes32> no_did;
  const std::optional<std::string> default_name;
  const std::shared_ptr<NFTWallet> wallet =
      co_await NFTWallet::create_new_nft_wallet(*wsm, wsm->main_wallet, no_did, default_name);
  const Program p2 = Program::atom(Bytes(32, 0x66));
  DBWrapper2::Writer writer = co_await wsm->db_wrapper->writer();
  for (std::uint32_t i = 0; i < count; ++i) {
    const bytes32 launcher = nft_numbered(i, 0x77);
    puzzles::NftMetadataFields fields;
    fields.data_uris = {"https://example.org/" + std::to_string(i) + ".png"};
    fields.data_hash = nft_numbered(i, 0x88).to_bytes();
    fields.meta_uris = {"https://example.org/" + std::to_string(i) + ".json"};
    fields.meta_hash = nft_numbered(i, 0x99).to_bytes();
    const Bytes no_owner;
    const Program inner = puzzles::create_ownership_layer_puzzle(launcher, no_owner, p2, 500);
    const Program puzzle = puzzles::create_full_puzzle(launcher, puzzles::metadata_program(fields),
                                                       puzzles::nft_metadata_updater_default_hash(), inner);
    NFTCoinInfo info{launcher,  Coin{nft_numbered(i, 0xaa), bytes32(puzzle.get_tree_hash()), uint64(1)},
                     std::nullopt, puzzle, uint32(i + 1), std::nullopt, uint32(i + 1), false};
    co_await wsm->nft_store->save_nft(wallet->id().value(), no_did, std::move(info), &writer);
  }
  co_await writer.commit();
  co_return wallet->id().value();
}

// Copies of one stored trade under `count` ids, creation times spread out;
// with `mixed` every status and heights too, else all waiting to be taken.
inline async::Task<void> fill_trades(WalletStateManager* wsm, trading::TradeRecord model, std::uint32_t count,
                                     bool mixed) {
  TradeStore& store = trade_manager_of(*wsm)->trade_store();
  for (std::uint32_t i = 0; i < count; ++i) {
    trading::TradeRecord t = model;
    Bytes id(32, 0x7a);
    for (int k = 0; k < 4; ++k) id[k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
    t.trade_id = bytes32(id);
    t.status = uint32(mixed ? i % 6 : 0);
    t.confirmed_at_index = uint32(mixed && i % 6 == 4 ? i : 0);
    t.created_at_time = uint64(1'700'000'000 + i % 97);
    t.coins_of_interest.clear();
    co_await store.add_trade_record(std::move(t), bytes32(id));
  }
}

}  // namespace morv::wallet::testing
