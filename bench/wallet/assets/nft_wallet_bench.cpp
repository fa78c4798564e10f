// The NFT wallet's sends, each next to a floor measured in the same run:
//
//   an NFT transfer built and signed by the wallet (ownership layer, owner
//     cleared)                       vs  a signed standard send of one coin
//   that transfer run as the mempool runs it  vs  the standard send run the
//     same way. The "cost" counters are the bundles' costs as blocks and
//     fees count them.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "morv/wallet/assets/nft_store.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "asset_bench_support.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletFixture;

WalletHooks nft_hooks() {
  WalletHooks hooks;
  hooks.open_stores.push_back([](WalletStateManager& wsm) -> async::Task<void> {
    std::unique_ptr<WalletNftStore> store = co_await WalletNftStore::create(*wsm.db_wrapper);
    wsm.nft_store = std::move(store);
  });
  hooks.factories[WalletType::NFT] = make_nft_wallet;
  return hooks;
}

// A wallet holding one eve NFT with ownership layer and royalty, owned by a
// DID, at key index 0, and one standard coin.
struct Held {
  Held() : w(1, testing::test_config(), test_constants(), nft_hooks()) {
    nft = w.run(NFTWallet::create_new_nft_wallet(w.wsm(), w.wsm().main_wallet, std::nullopt, std::nullopt));
    const Coin launcher{filled(0x21), puzzles::singleton_launcher_hash(), uint64(1)};
    const bytes32 id = launcher.name();
    const Program p2 = puzzles::puzzle_for_pk(w.wsm().get_public_key_unhardened(0));
    puzzles::NftMetadataFields fields;
    fields.data_uris = {"https://example.com/image.png"};
    fields.data_hash = Bytes(32, 0xaa);
    fields.meta_uris = {"https://example.com/meta.json"};
    fields.license_uris = {"https://example.com/license"};
    const Bytes owner(32, 0x51);
    const Program full = puzzles::create_full_puzzle(id, puzzles::metadata_program(fields),
                                                     puzzles::nft_metadata_updater_default_hash(),
                                                     puzzles::create_ownership_layer_puzzle(id, owner, p2, 300));
    info = NFTCoinInfo{id,          Coin{id, bytes32(full.get_tree_hash()), uint64(1)},
                       LineageProof{launcher.parent_coin_info, std::nullopt, uint64(1)},
                       full,        uint32(3),
                       std::nullopt, uint32(4),
                       false};
    coin = w.receive(1'000'000, 2);
  }

  SpendBundle transfer() {
    NftSendOptions options;
    options.nft_coin_info = info;
    options.new_owner = Bytes{};
    auto task = [this, &options]() -> async::Task<std::vector<TransactionRecord>> {
      async::Mutex::Guard guard = co_await w.wsm().lock.lock();
      std::vector<uint64> amounts{uint64(1)};
      std::vector<bytes32> phs{filled(0x77)};
      co_return co_await nft->generate_signed_transaction(guard, amounts, phs, options);
    };
    return *w.run(task()).front().spend_bundle;
  }

  SpendBundle standard_send() {
    SendOptions options;
    options.coins = std::vector<Coin>{coin};
    return *w.send_now(1000, filled(0x77), options).spend_bundle;
  }

  WalletFixture w;
  std::shared_ptr<NFTWallet> nft;
  NFTCoinInfo info;
  Coin coin;
};

void BM_NftWalletTransfer(benchmark::State& state) {
  Held held;
  for (auto _ : state) benchmark::DoNotOptimize(held.transfer());
}
BENCHMARK(BM_NftWalletTransfer)->Unit(benchmark::kMillisecond);

void BM_NftWalletTransfer_Floor_StandardSend(benchmark::State& state) {
  Held held;
  for (auto _ : state) benchmark::DoNotOptimize(held.standard_send());
}
BENCHMARK(BM_NftWalletTransfer_Floor_StandardSend)->Unit(benchmark::kMillisecond);

void BM_NftWalletTransferSpend(benchmark::State& state) {
  Held held;
  bench::time_bundle(state, held.transfer());
}
BENCHMARK(BM_NftWalletTransferSpend);

void BM_NftWalletTransferSpend_Floor_StandardSpend(benchmark::State& state) {
  Held held;
  bench::time_bundle(state, held.standard_send());
}
BENCHMARK(BM_NftWalletTransferSpend_Floor_StandardSpend);

}  // namespace
}  // namespace morv::wallet
