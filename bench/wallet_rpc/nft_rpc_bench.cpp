// The NFT routes through WalletRpcClient on loopback TLS. Compare side by
// side:
//   BM_NftPage/rpc:0   a page of 50 at position 500 among 1,000 NFTs of one
//                      wallet, read from the NFT store and shown as NFTInfo
//   BM_NftPage/rpc:1   the same page through nft_get_nfts
//   BM_NftMintBulk/rpc:0  25 NFTs minted from plain coins in one signed
//                         bundle (not pushed) under the state manager's
//                         lock, in process, by a simulator-synced wallet
//   BM_NftMintBulk/rpc:1  the same mint through nft_mint_bulk
// Times are wall-clock: the loop, TLS and SQLite's worker threads all take
// part.

#include <benchmark/benchmark.h>

#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "wallet_rpc/store_fill.hpp"
#include "wallet_rpc/two_wallets.hpp"
#include "wallet_rpc/wallet_rpc_fixture.hpp"

namespace morv::wallet {
namespace {

constexpr std::uint32_t kNfts = 1'000;
constexpr std::int64_t kPageStart = 500;
constexpr std::int64_t kPageSize = 50;

struct NftFixture {
  testing::RpcWallet w;
  std::uint32_t wallet_id = 0;
};

NftFixture& nft_wallet() {
  static NftFixture f;
  static const bool filled = [] {
    if (!f.w.run(f.w.node->start_with_fingerprint(f.w.add_key(3)))) throw std::runtime_error("no log-in");
    f.wallet_id = f.w.run(testing::fill_nfts(&f.w.node->wallet_state_manager(), kNfts));
    return true;
  }();
  (void)filled;
  return f;
}

// The listing the route makes, without the RPC layer.
async::Task<std::size_t> page_in_process(WalletStateManager* wsm, std::uint32_t wallet_id) {
  const std::optional<uint32_t> wallet = wallet_id;
  const std::optional<bytes32> any_did;
  const std::vector<NFTCoinInfo> nfts =
      co_await wsm->nft_store->get_nft_list(wallet, any_did, NftPage{kPageStart, kPageSize});
  JsonArray list;
  for (const NFTCoinInfo& nft : nfts) list.push_back(get_nft_info_from_puzzle(nft).to_json_dict());
  co_return list.size();
}

void BM_NftPage(benchmark::State& state) {
  NftFixture& f = nft_wallet();
  const bool rpc = state.range(0) != 0;
  WalletStateManager* wsm = &f.w.node->wallet_state_manager();
  for (auto _ : state) {
    std::size_t size = 0;
    if (rpc) {
      const Json page = f.w.run(f.w.client->list_nfts(f.wallet_id, kPageStart, kPageSize));
      size = page.at("nft_list").as_array().size();
    } else {
      size = f.w.run(page_in_process(wsm, f.wallet_id));
    }
    if (size != kPageSize) state.SkipWithError("not a page of 50");
  }
  state.SetLabel(rpc ? "rpc" : "store");
}
BENCHMARK(BM_NftPage)->ArgName("rpc")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr std::size_t kBulkMint = 25;

puzzles::NftMetadataFields bulk_fields(std::size_t i) {
  puzzles::NftMetadataFields fields;
  fields.data_uris = {"https://example.org/" + std::to_string(i) + ".png"};
  fields.data_hash = Bytes(32, 0xcc);
  return fields;
}

// The mint the route makes, without the RPC layer.
async::Task<std::size_t> mint_in_process(WalletStateManager* wsm, std::shared_ptr<NFTWallet> wallet,
                                         bytes32 royalty_ph) {
  std::vector<NftMintEntry> entries;
  for (std::size_t i = 0; i < kBulkMint; ++i) {
    entries.push_back(NftMintEntry{puzzles::metadata_program(bulk_fields(i)), uint64(250), royalty_ph});
  }
  NftBulkMintOptions options;
  const async::Mutex::Guard guard = co_await wsm->lock.lock();
  const SpendBundle bundle = co_await wallet->mint_from_zunt(guard, std::move(entries), std::move(options));
  co_return bundle.coin_spends.size();
}

void BM_NftMintBulk(benchmark::State& state) {
  const bool rpc = state.range(0) != 0;
  testing::TwoRpcWallets w;
  if (w.fund_a() == 0) return state.SkipWithError("A was not funded");
  const std::uint32_t wallet_id =
      w.run(w.a->create_new_nft_wallet(std::nullopt)).at("wallet_id").as_int<uint32>().value();
  WalletStateManager* wsm = &w.a_scope().node().wallet_state_manager();
  const auto wallet = std::static_pointer_cast<NFTWallet>(wsm->wallets.at(wallet_id));
  const bytes32 royalty_ph = decode_puzzle_hash(w.run(w.a->get_next_address(1, false)));
  NftBulkMintArgs bulk;
  JsonArray list;
  for (std::size_t i = 0; i < kBulkMint; ++i) {
    JsonObject entry;
    entry.set("uris", Json(JsonArray{Json(bulk_fields(i).data_uris.front())}));
    entry.set("hash", Json(std::string(64, 'c')));
    list.push_back(Json(std::move(entry)));
  }
  bulk.metadata_list = Json(std::move(list));
  bulk.royalty_percentage = 250;
  for (auto _ : state) {
    std::size_t minted = 0;
    if (rpc) {
      minted = w.run(w.a->nft_mint_bulk(wallet_id, bulk)).at("nft_id_list").as_array().size();
    } else {
      minted = w.run(mint_in_process(wsm, wallet, royalty_ph)) > kBulkMint ? kBulkMint : 0;
    }
    if (minted != kBulkMint) state.SkipWithError("not 25 NFTs");
  }
  state.SetLabel(rpc ? "rpc" : "in process");
}
BENCHMARK(BM_NftMintBulk)->ArgName("rpc")->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::wallet
