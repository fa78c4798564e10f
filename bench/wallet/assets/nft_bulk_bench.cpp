// Bulk minting and royalty offers, each next to a floor measured in the same
// run:
//
//   a bulk mint of 25 NFTs from a DID built and signed by the wallet  vs  25
//     NFT transfers built and signed one by one (the eve spends a bulk mint
//     makes are such transfers)
//   that mint run as the mempool runs it  vs  the 25 transfers run the same
//     way. The "cost" counters are the bundles' costs as blocks and fees
//     count them.
//   make_nft1_offer buying ten royalty NFTs for zunt (ten royalty payments
//     and their settlement spend)  vs  the trade manager's plain offer of the
//     same zunt for a token

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/wallet/assets/did_hooks.hpp"
#include "morv/wallet/assets/did_info.hpp"
#include "morv/wallet/assets/did_wallet.hpp"
#include "morv/wallet/assets/nft_hooks.hpp"
#include "morv/wallet/assets/nft_wallet.hpp"
#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/assets/tuxa_hooks.hpp"
#include "morv/wallet/assets/tuxa_wallet.hpp"
#include "morv/wallet/puzzles/did_puzzle.hpp"
#include "morv/wallet/puzzles/outer_puzzles.hpp"
#include "morv/wallet/puzzles/singleton_top_layer.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/state/wallet_state_fixture.hpp"

namespace morv::wallet {
namespace {

using testing::filled;
using testing::WalletFixture;

// Both sides of each NFT comparison work on this many NFTs, and the item counts use it too, so
// changing it keeps the pairs comparable. transfers() adds the index to 0x80 to fill a launcher's
// parent id, giving 0x80 to 0x98 for 25; from 128 NFTs on the byte wraps, and ids would repeat
// past 256.
constexpr int kBulk = 25;
constexpr int kRoyaltyNfts = 10;

// One set of hooks serves both fixtures: Minter needs the NFT and DID wallets, and Buyer::plain()
// needs the trade manager that trade_manager_of looks up.
WalletHooks bulk_hooks() {
  WalletHooks hooks;
  register_tuxa_wallets(hooks);
  register_nft_wallets(hooks);
  register_did_wallets(hooks);
  register_trade_manager(hooks);
  return hooks;
}

// The index goes into the URIs and the edition number, so each NFT gets its own metadata: i = 0
// gives edition 1 of 25 and i = 24 gives 25 of 25. Buyer uses it too, for editions 1 to 10 of the
// same 25.
Program bench_metadata(int i) {
  puzzles::NftMetadataFields fields;
  fields.data_uris = {"https://example.com/" + std::to_string(i) + ".png"};
  fields.data_hash = Bytes(32, 0xaa);
  fields.meta_uris = {"https://example.com/" + std::to_string(i) + ".json"};
  fields.edition_number = static_cast<std::uint64_t>(i + 1);
  fields.edition_total = kBulk;
  return puzzles::metadata_program(fields);
}

// A wallet with a DID of its own (key index 5, eve coin unspent), an NFT
// wallet bound to it and one standard coin.
struct Minter {
  Minter() : w(1, testing::test_config(100), test_constants(), bulk_hooks()) {
    // A made-up launcher; its coin name serves as the DID's id, and nothing here spends it.
    const Coin launcher{filled(0x6c), puzzles::singleton_launcher_hash(), uint64(1)};
    const bytes32 did = launcher.name();
    DIDInfo info;
    info.origin_coin = launcher;
    info.current_inner = puzzles::create_innerpuz(
        puzzles::puzzle_for_pk(w.wsm().get_public_key_unhardened(5)), {}, uint64(0), did);
    info.metadata = "{}";
    // The proof is filed under the launcher's name because that is the parent id of did_coin
    // below.
    info.parent_info.emplace_back(did, LineageProof{launcher.parent_coin_info, launcher.puzzle_hash, uint64(1)});
    // The row comes first because its id keys the wallet in the state manager's map and tags the
    // coin record.
    const WalletInfo row = w.run(w.wsm().user_store->create_wallet("Profile", WalletType::DECENTRALIZED_ID,
                                                                   did_info_to_text(info), std::nullopt));
    w.wsm().wallets[row.id.value()] = w.run(DIDWallet::create(w.wsm(), w.wsm().main_wallet, row));
    // The puzzle hash is derived from the same inner puzzle that was stored in the DID info, so
    // the coin and the wallet's description of it agree. Changing one without the other would
    // leave a coin that the described puzzle cannot spend.
    const Coin did_coin{did, puzzles::create_singleton_puzzle_hash(bytes32(info.current_inner->get_tree_hash()), did),
                        uint64(1)};
    w.run(w.wsm().coin_store->add_coin_record(WalletCoinRecord{did_coin, uint32(4), uint32(0), false, false,
                                                               WalletType::DECENTRALIZED_ID, row.id}));
    nft = w.run(NFTWallet::create_new_nft_wallet(w.wsm(), w.wsm().main_wallet, did, std::nullopt));
    w.receive(1'000'000, 2);
    // Entries and targets grow together, one target per entry. The royalty of 500 and its address
    // 0xe1, and the target 0x77, are the ones transfers() uses, which keeps the floor's spends
    // alike.
    for (int i = 0; i < kBulk; ++i) {
      entries.push_back(NftMintEntry{bench_metadata(i), uint64(500), filled(0xe1)});
      options.target_list.push_back(filled(0x77));
    }
    options.change_puzzle_hash = filled(0x78);
    options.fee = uint64(100);
  }

  SpendBundle mint() {
    // The lambda captures nothing and takes its inputs by value, so they live in the coroutine's
    // own frame. The copies also let the task move from them while the members stay whole for the
    // next iteration. The guard holds the wallet lock until the mint is built.
    auto task = [](WalletStateManager* m, std::shared_ptr<NFTWallet> nft, std::vector<NftMintEntry> entries,
                   NftBulkMintOptions options) -> async::Task<SpendBundle> {
      async::Mutex::Guard guard = co_await m->lock.lock();
      co_return co_await nft->mint_from_did(guard, std::move(entries), std::move(options));
    };
    return w.run(task(&w.wsm(), nft, entries, options));
  }

  // 25 eve-like NFTs of ours, each transferred on its own.
  SpendBundle transfers() {
    std::vector<SpendBundle> bundles;
    const Program p2 = puzzles::puzzle_for_pk(w.wsm().get_public_key_unhardened(0));
    for (int i = 0; i < kBulk; ++i) {
      // A different fill byte per NFT gives a different launcher, and with it a different NFT id
      // and coin.
      const Coin launcher{filled(static_cast<std::uint8_t>(0x80 + i)), puzzles::singleton_launcher_hash(), uint64(1)};
      const bytes32 id = launcher.name();
      const Program full = puzzles::create_full_puzzle(id, bench_metadata(i), puzzles::nft_metadata_updater_default_hash(),
                                                       puzzles::create_ownership_layer_puzzle(id, ByteSpan(), p2, 500,
                                                                                              filled(0xe1)));
      NftSendOptions send;
      // The coin is the launcher's direct child: its parent is the NFT id and its puzzle hash
      // comes from the full puzzle built above. The lineage proof has no inner puzzle hash because
      // the parent is the launcher and not an earlier singleton.
      send.nft_coin_info = NFTCoinInfo{id,  Coin{id, bytes32(full.get_tree_hash()), uint64(1)},
                                       LineageProof{launcher.parent_coin_info, std::nullopt, uint64(1)},
                                       full, uint32(3), std::nullopt, uint32(4), false};
      send.new_owner = Bytes{};
      auto task = [](WalletStateManager* m, std::shared_ptr<NFTWallet> nft,
                     NftSendOptions send) -> async::Task<std::vector<TransactionRecord>> {
        // The lock is taken and released once for each NFT, whereas mint() takes it once for the
        // whole batch.
        async::Mutex::Guard guard = co_await m->lock.lock();
        std::vector<uint64> amounts{uint64(1)};
        std::vector<bytes32> phs{filled(0x77)};
        co_return co_await nft->generate_signed_transaction(guard, amounts, phs, std::move(send));
      };
      bundles.push_back(*w.run(task(&w.wsm(), nft, std::move(send))).front().spend_bundle);
    }
    return SpendBundle::aggregate(bundles);
  }

  // Declared first, so it is built before the wallet pointer below and destroyed after it.
  WalletFixture w;
  std::shared_ptr<NFTWallet> nft;
  std::vector<NftMintEntry> entries;
  NftBulkMintOptions options;
};

void BM_NftBulkMintFromDid25(benchmark::State& state) {
  Minter minter;
  for (auto _ : state) benchmark::DoNotOptimize(minter.mint());
  // Counts NFTs and not bundles, so the reported rate is per NFT here and in the floor.
  state.SetItemsProcessed(state.iterations() * kBulk);
}
BENCHMARK(BM_NftBulkMintFromDid25)->Unit(benchmark::kMillisecond);

void BM_NftBulkMintFromDid25_Floor_Transfers(benchmark::State& state) {
  Minter minter;
  for (auto _ : state) benchmark::DoNotOptimize(minter.transfers());
  state.SetItemsProcessed(state.iterations() * kBulk);
}
BENCHMARK(BM_NftBulkMintFromDid25_Floor_Transfers)->Unit(benchmark::kMillisecond);

void run_bundle(benchmark::State& state, const SpendBundle& bundle) {
  // The generator is built once, outside the timed loop, so only running it is measured.
  const BlockGenerator generator = simple_solution_generator(bundle.coin_spends);
  const std::uint64_t max_cost = static_cast<std::uint64_t>(test_constants().MAX_BLOCK_COST_ZOBU.value());
  const NPCResult first = get_name_puzzle_conditions(generator, max_cost, true, uint32(0), test_constants());
  // Without this check a failing bundle would have its error path timed and a meaningless cost
  // reported.
  if (first.error) {
    state.SkipWithError("the bundle does not run");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_name_puzzle_conditions(generator, max_cost, true, uint32(0), test_constants()));
  }
  state.counters["cost"] = static_cast<double>(first.cost.value());
}

void BM_NftBulkMintFromDid25Spend(benchmark::State& state) {
  Minter minter;
  // The mint is built and signed once, before timing starts; the temporary bundle lives until
  // run_bundle returns.
  run_bundle(state, minter.mint());
}
BENCHMARK(BM_NftBulkMintFromDid25Spend)->Unit(benchmark::kMillisecond);

void BM_NftBulkMintFromDid25Spend_Floor_Transfers(benchmark::State& state) {
  Minter minter;
  run_bundle(state, minter.transfers());
}
BENCHMARK(BM_NftBulkMintFromDid25Spend_Floor_Transfers)->Unit(benchmark::kMillisecond);

// A wallet with zunt, and the descriptions of ten royalty NFTs held by
// others.
struct Buyer {
  Buyer() : w(2, testing::test_config(), test_constants(), bulk_hooks()) {
    w.receive(1'000'000, 2);
    // A key made from a fixed seed stands for the other holders; all ten NFTs share its puzzle.
    const Program p2 = puzzles::puzzle_for_pk(bls::AugSchemeMPL::key_gen(Bytes(32, 9)).get_g1());
    for (int i = 0; i < kRoyaltyNfts; ++i) {
      const Coin launcher{filled(static_cast<std::uint8_t>(0x30 + i)), puzzles::singleton_launcher_hash(), uint64(1)};
      const bytes32 id = launcher.name();
      // Royalties rise with the index, from 100 for i = 0 to 550 for i = 9, and each goes to its
      // own address, 0xd0 to 0xd9, so no two payments are the same.
      const Program full = puzzles::create_full_puzzle(
          id, bench_metadata(i), puzzles::nft_metadata_updater_default_hash(),
          puzzles::create_ownership_layer_puzzle(id, ByteSpan(), p2, static_cast<std::uint16_t>(100 + 50 * i),
                                                 filled(static_cast<std::uint8_t>(0xd0 + i))));
      // The driver is read back from the finished puzzle, so it matches the NFT's layers. The
      // dereference relies on match_puzzle recognising them.
      drivers.set(id, *puzzles::match_puzzle(uncurry_puzzle(full)));
      royalty_offer.set(id, 1);
    }
    // Negative amounts are given and positive ones asked for: 100,000 zunt against one of each
    // NFT. Zunt has no asset id, hence the empty key.
    royalty_offer.set(std::nullopt, -100'000);
    const bytes32 token = filled(0x42);
    plain_drivers.set(token, TUXAWallet::get_puzzle_info(token));
    // The plain offer gives the same 100,000, but here zunt is keyed by its wallet id, 1, and the
    // token by its asset id.
    plain_offer[OfferKey{uint32(1)}] = -100'000;
    plain_offer[OfferKey{token}] = 10;
  }

  trading::OfferPtr royalty() {
    auto task = [](WalletStateManager* m, trading::InsertionMap<trading::AssetId, i128> dict,
                   trading::DriverDict drivers) -> async::Task<trading::OfferPtr> {
      async::Mutex::Guard guard = co_await m->lock.lock();
      // Called on the class, so Buyer needs no NFT wallet of its own.
      co_return co_await NFTWallet::make_nft1_offer(*m, guard, std::move(dict), std::move(drivers), uint64(0),
                                                    std::nullopt, std::nullopt, false);
    };
    return w.run(task(&w.wsm(), royalty_offer, drivers));
  }

  trading::OfferPtr plain() {
    auto task = [](WalletStateManager* m, OfferDict dict, trading::DriverDict drivers) -> async::Task<trading::OfferPtr> {
      async::Mutex::Guard guard = co_await m->lock.lock();
      OfferOptions options;
      options.driver_dict = std::move(drivers);
      TradeManager::MakeResult made = co_await trade_manager_of(*m)->make_offer(guard, std::move(dict), options, false);
      // A failed offer comes back as a result without an offer; throwing stops the benchmark from
      // timing failures as if they were offers.
      if (!made.offer) throw std::runtime_error(made.error.value_or("no offer"));
      co_return made.offer;
    };
    return w.run(task(&w.wsm(), plain_offer, plain_drivers));
  }

  WalletFixture w;
  trading::DriverDict drivers;
  trading::InsertionMap<trading::AssetId, i128> royalty_offer;
  trading::DriverDict plain_drivers;
  OfferDict plain_offer;
};

void BM_MakeNft1OfferTenRoyaltyNfts(benchmark::State& state) {
  // The wallet and drivers are set up once, outside the loop; copying the dictionaries for each
  // offer is inside the measured time, as it is in the floor.
  Buyer buyer;
  for (auto _ : state) benchmark::DoNotOptimize(buyer.royalty());
}
BENCHMARK(BM_MakeNft1OfferTenRoyaltyNfts)->Unit(benchmark::kMillisecond);

void BM_MakeNft1OfferTenRoyaltyNfts_Floor_PlainOffer(benchmark::State& state) {
  Buyer buyer;
  for (auto _ : state) benchmark::DoNotOptimize(buyer.plain());
}
BENCHMARK(BM_MakeNft1OfferTenRoyaltyNfts_Floor_PlainOffer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::wallet
