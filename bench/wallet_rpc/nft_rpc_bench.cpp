// The NFT routes through WalletRpcClient on loopback TLS. Compare side by
// side:
//   BM_NftPage/rpc:0   a page of 50 at position 500 among 1,000 NFTs of one
//                      wallet, read from the NFT store and shown as NFTInfo
//   BM_NftPage/rpc:1   the same page through nft_get_nfts
// Times are wall-clock: the loop, TLS and SQLite's worker threads all take
// part.

#include <benchmark/benchmark.h>

#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "wallet_rpc/wallet_rpc_fixture.hpp"

namespace morv::wallet {
namespace {

constexpr std::uint32_t kNfts = 1'000;
constexpr std::int64_t kPageStart = 500;
constexpr std::int64_t kPageSize = 50;

bytes32 nft_numbered(std::uint32_t n, std::uint8_t kind) {
  Bytes b(32, kind);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return bytes32(b);
}

// An NFT wallet of 1,000 NFTs with full metadata, each with the ownership
// layer.
async::Task<std::uint32_t> fill_nfts(WalletStateManager* wsm) {
  const std::optional<bytes32> no_did;
  const std::optional<std::string> default_name;
  const std::shared_ptr<NFTWallet> wallet =
      co_await NFTWallet::create_new_nft_wallet(*wsm, wsm->main_wallet, no_did, default_name);
  const Program p2 = Program::atom(Bytes(32, 0x66));
  DBWrapper2::Writer writer = co_await wsm->db_wrapper->writer();
  for (std::uint32_t i = 0; i < kNfts; ++i) {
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

struct NftFixture {
  testing::RpcWallet w;
  std::uint32_t wallet_id = 0;
};

NftFixture& nft_wallet() {
  static NftFixture f;
  static const bool filled = [] {
    if (!f.w.run(f.w.node->start_with_fingerprint(f.w.add_key(3)))) throw std::runtime_error("no log-in");
    f.wallet_id = f.w.run(fill_nfts(&f.w.node->wallet_state_manager()));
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

}  // namespace
}  // namespace morv::wallet
