// The offer and NFT commands of `morv wallet` from start to exit against a
// wallet and its simulator in this process, each beside the same work done
// through WalletRpcClient from this process (no program start, no key
// log-in, no printing). Compare side by side:
//   BM_GetOffers/cli:0   1,000 pending trades read in 100 windows of 10
//                        through get_all_offers
//   BM_GetOffers/cli:1   `wallet get_offers` printing them
//   BM_NftList/cli:0     1,000 NFTs of one wallet through nft_get_nfts
//   BM_NftList/cli:1     `wallet nft list` printing their details
//   BM_MakeOffer/cli:0   a zunt-for-token offer through create_offer_for_ids
//   BM_MakeOffer/cli:1   `wallet make_offer` making it, confirmed, and
//                        writing its file
// The trades and NFTs are written into the wallet's stores directly (copies
// of one real offer's trade; NFTs with full metadata). Each made offer holds
// a coin of its own, split beforehand. Times are wall-clock.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cmds/wallet_world.hpp"
#include "morv/rpc/wallet/wallet_rpc_client.hpp"
#include "wallet_rpc/store_fill.hpp"

namespace {

using morv::Json;
using morv::cmds::testing::count_of;
using morv::cmds::testing::MorvRun;
using morv::wallet::WalletRpcClient;

constexpr std::uint32_t kTrades = 1000;
constexpr std::uint32_t kNfts = 1000;
constexpr int kMakes = 10;

struct World {
  World() : w(1) {
    try {
      build();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  template <class T>
  T run(morv::async::Task<T> task) {
    return morv::testing::run_task(w.io, std::move(task));
  }

  void build() {
    if (!w.connect(w.a()) || w.fund_a(3) == 0) {
      error = "the wallet was not funded";
      return;
    }
    client.emplace(morv::rpc::RpcClient::create(w.a().node().root_path(), w.a().config(), w.a().rpc_port()));
    token = run(client->create_new_tuxa_and_wallet(1000)).at("wallet_id").as_int<morv::uint32>().value();
    // One zunt coin per offer made (two runs of kMakes, one model).
    const morv::bytes32 own = morv::decode_puzzle_hash(run(client->get_next_address(1, true)));
    std::vector<morv::wallet::Addition> coins;
    for (int i = 0; i < 2 * kMakes + 1; ++i)
      coins.push_back(morv::wallet::Addition{own, 1'000'000 + static_cast<std::uint64_t>(i), {}});
    const morv::wallet::TransactionRecord split = run(client->send_transaction_multi(1, coins));
    for (int i = 0; i < 30 && !run(client->get_transaction(1, split.name)).confirmed; ++i) {
      w.farm(morv::bytes32(), 1);
      morv::wallet::testing::wait_for(w.io, [&] { return run(client->get_synced()); });
    }
    if (!run(client->get_transaction(1, split.name)).confirmed) {
      error = "the coins were not split";
      return;
    }
    const morv::trading::TradeRecord model = run(client->create_offer_for_ids(terms())).second;
    morv::wallet::WalletStateManager* wsm = &w.a().node().wallet_state_manager();
    run(morv::wallet::testing::fill_trades(wsm, run(client->get_offer(model.trade_id, true)), kTrades, false));
    nft_wallet = run(morv::wallet::testing::fill_nfts(wsm, kNfts));
  }

  morv::wallet::OfferIdAmounts terms() const { return {{1u, -1}, {token, 1}}; }

  MorvRun morv(std::vector<std::string> args, const std::string& input = "") {
    return w.wallet_cmd(w.a(), std::move(args), input);
  }

  morv::cmds::testing::WalletWorld w;
  std::optional<WalletRpcClient> client;
  std::uint32_t token = 0;
  std::uint32_t nft_wallet = 0;
  std::string error;
};

World& world() {
  static World w;
  return w;
}

void BM_GetOffers(benchmark::State& state) {
  World& o = world();
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  const bool cli = state.range(0) != 0;
  for (auto _ : state) {
    std::size_t listed = 0;
    if (cli) {
      const MorvRun r = o.morv({"get_offers"});
      listed = count_of(r.out, "\nRecord with id: ");
    } else {
      for (std::int64_t start = 0;; start += 10) {
        const std::size_t window = o.run(o.client->get_all_offers(start, start + 10)).size();
        listed += window;
        if (window < 10) break;
      }
    }
    // The model offer is pending too.
    if (listed != kTrades + 1) state.SkipWithError(("listed " + std::to_string(listed)).c_str());
  }
  state.SetLabel(cli ? "morv" : "client");
}
BENCHMARK(BM_GetOffers)->ArgName("cli")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NftList(benchmark::State& state) {
  World& o = world();
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  const bool cli = state.range(0) != 0;
  for (auto _ : state) {
    std::size_t listed = 0;
    if (cli) {
      const MorvRun r = o.morv({"nft", "list", "-i", std::to_string(o.nft_wallet)});
      listed = count_of(r.out, "\nNFT identifier:");
    } else {
      listed = o.run(o.client->list_nfts(o.nft_wallet, std::nullopt, 100'000)).at("nft_list").as_array().size();
    }
    if (listed != kNfts) state.SkipWithError(("listed " + std::to_string(listed)).c_str());
  }
  state.SetLabel(cli ? "morv" : "client");
}
BENCHMARK(BM_NftList)->ArgName("cli")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MakeOffer(benchmark::State& state) {
  World& o = world();
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  const bool cli = state.range(0) != 0;
  const std::string path = (o.w.dir.path() / "bench.offer").string();
  for (auto _ : state) {
    if (cli) {
      const MorvRun r = o.morv({"make_offer", "-o", "1:0.000000000001", "-r", std::to_string(o.token) + ":0.001",
                                "-p", path},
                               "y\n");
      if (r.status != 0) state.SkipWithError(("make_offer failed: " + r.out + r.err).c_str());
    } else {
      benchmark::DoNotOptimize(o.run(o.client->create_offer_for_ids(o.terms())));
    }
  }
  state.SetLabel(cli ? "morv" : "client");
}
BENCHMARK(BM_MakeOffer)->ArgName("cli")->Arg(0)->Arg(1)->Iterations(kMakes)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
