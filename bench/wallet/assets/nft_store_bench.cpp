// Listing NFTs from the wallet database (a real SQLite file), each next to a
// floor measured in the same run:
//
//   WalletNftStore::get_nft_list of all 10,000 live rows (of 11,000, a tenth
//     soft-deleted) as records  vs  the same SELECT returning the raw rows,
//     without building records
//   one page of 50 of one wallet from the middle of the table  vs  the same
//     page as raw rows

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/wallet/assets/nft_store.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "asset_bench_support.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using bench::numbered;
constexpr int kLive = 10'000;
constexpr int kRemoved = 1'000;

// Saves kLive held NFTs in two wallets and kRemoved soft-deleted ones, with
// NFT puzzles of the size the wallet stores, in one transaction.
async::Task<void> fill(DBWrapper2* db, WalletNftStore* store) {
  const Program p2 = puzzles::puzzle_for_pk(bls::AugSchemeMPL::key_gen(Bytes(32, 5)).get_g1());
  const Program metadata = puzzles::metadata_program(
      puzzles::NftMetadataFields{.data_uris = {"https://example.com/image.png"},
                                 .data_hash = Bytes(32, 0xaa),
                                 .meta_uris = {"https://example.com/meta.json"},
                                 .license_uris = {"https://example.com/license"}});
  auto writer = co_await db->writer();
  for (int i = 0; i < kLive + kRemoved; ++i) {
    NFTCoinInfo info;
    info.nft_id = numbered(i, 0x11);
    info.coin = Coin{numbered(i, 0x22), numbered(i, 0x33), uint64(1)};
    info.lineage_proof = LineageProof{numbered(i, 0x44), numbered(i, 0x55), uint64(1)};
    info.full_puzzle =
        puzzles::create_full_puzzle(info.nft_id, metadata, puzzles::nft_metadata_updater_default_hash(),
                                    puzzles::create_ownership_layer_puzzle(info.nft_id, ByteSpan(), p2, 300));
    info.mint_height = uint32(10);
    info.latest_height = uint32(100);
    const bytes32 coin_id = info.coin.name();
    co_await store->save_nft(i % 2 == 0 ? 2 : 3, std::nullopt, std::move(info), &writer);
    if (i >= kLive) co_await store->delete_nft_by_coin_id(coin_id, 101, &writer);
  }
  co_await writer.commit();
}

struct Table {
  testing::WalletDb db;
  std::unique_ptr<WalletNftStore> store = db.run(WalletNftStore::create(db.db()));

  Table() { db.run(fill(&db.db(), store.get())); }

  std::vector<SqlRow> raw(const std::string& where) {
    return db.query(
        "SELECT nft_id, coin, lineage_proof, mint_height, status, full_puzzle, latest_height, minter_did "
        "FROM users_nfts WHERE removed_height IS NULL" +
        where);
  }
};

Table& table() {
  static Table t;
  return t;
}

void BM_GetNftList_All_10000(benchmark::State& state) {
  Table& t = table();
  for (auto _ : state) {
    const std::vector<NFTCoinInfo> got = t.db.run(
        t.store->get_nft_list(std::nullopt, std::nullopt, NftPage{.start_index = 0, .count = kLive + kRemoved}));
    if (got.size() != static_cast<std::size_t>(kLive)) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(got.data());
  }
}
BENCHMARK(BM_GetNftList_All_10000)->Unit(benchmark::kMillisecond);

void BM_GetNftList_All_10000_Floor_RawSelect(benchmark::State& state) {
  Table& t = table();
  for (auto _ : state) {
    const std::vector<SqlRow> rows = t.raw("");
    if (rows.size() != static_cast<std::size_t>(kLive)) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_GetNftList_All_10000_Floor_RawSelect)->Unit(benchmark::kMillisecond);

void BM_GetNftList_PageOf50(benchmark::State& state) {
  Table& t = table();
  for (auto _ : state) {
    const std::vector<NFTCoinInfo> got =
        t.db.run(t.store->get_nft_list(3, std::nullopt, NftPage{.start_index = 2500, .count = 50}));
    if (got.size() != 50) state.SkipWithError("wrong page size");
    benchmark::DoNotOptimize(got.data());
  }
}
BENCHMARK(BM_GetNftList_PageOf50)->Unit(benchmark::kMicrosecond);

void BM_GetNftList_PageOf50_Floor_RawSelect(benchmark::State& state) {
  Table& t = table();
  for (auto _ : state) {
    const std::vector<SqlRow> rows = t.raw(" AND wallet_id=3 LIMIT 50 OFFSET 2500");
    if (rows.size() != 50) state.SkipWithError("wrong page size");
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_GetNftList_PageOf50_Floor_RawSelect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morv::wallet
