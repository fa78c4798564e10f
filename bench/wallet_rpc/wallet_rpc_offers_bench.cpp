// The offer routes through WalletRpcClient on loopback TLS, against the same
// work in process. Compare side by side:
//   BM_TakeOffer/rpc:0      B takes one of A's token-for-zunt offers with the
//                           trade manager under the state manager's lock
//                           (check the coins with the simulator, complete,
//                           sign, push, record)
//   BM_TakeOffer/rpc:1      the same through take_offer
//   BM_AllOffers/rpc:0      a page of 50 at position 500 among 1,000 trades,
//                           completed ones included, by RELEVANCE, read from
//                           the trade store
//   BM_AllOffers/rpc:1      the same page through get_all_offers
// Every take spends its own coins on both sides (split beforehand), so the
// takes of one run never collide; nothing is farmed while they run. Times
// are wall-clock: the loop, TLS and SQLite's worker threads all take part.

#include <benchmark/benchmark.h>

#include "morv/wallet/assets/trade_manager.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"
#include "wallet_rpc/store_fill.hpp"
#include "wallet_rpc/two_wallets.hpp"

namespace morv::wallet {
namespace {

using trading::Offer;
using trading::TradeRecord;

constexpr int kTakes = 10;
constexpr std::uint32_t kTrades = 1000;
constexpr std::uint64_t kPrice = 1'000'000;

async::Task<TradeManager::TakeResult> take_in_process(WalletStateManager* wsm, WalletNode* node,
                                                      trading::OfferPtr offer) {
  const async::Mutex::Guard guard = co_await wsm->lock.lock();
  const std::shared_ptr<TradeManager> trades = trade_manager_of(*wsm);
  const WalletNode::Connection peer = node->get_full_node_peer();
  TakeOptions options;
  TradeManager::TakeResult taken = co_await trades->respond_to_offer(guard, offer, peer, std::move(options));
  co_return taken;
}

// A and B with what the takes need: A's token in single coins, one offer per
// take (two runs of kTakes), B's zunt in single coins; and A's store holding
// 1,000 more trades. Made once.
struct OfferWorld {
  testing::TwoRpcWallets w;
  std::vector<trading::OfferPtr> offers;
  std::string error;

  OfferWorld() {
    try {
      build();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  void build() {
    if (w.fund_a() == 0) {
      error = "A was not funded";
      return;
    }
    const std::string b_address = w.run(w.b->get_next_address(1, true));
    if (!w.farm_to(*w.b, b_address, 2)) {
      error = "B was not funded";
      return;
    }
    const std::uint32_t token = w.run(w.a->create_new_tuxa_and_wallet(1000)).at("wallet_id").as_int<uint32>().value();
    if (!w.settle_until([&] { return w.confirmed_is(*w.a, 1000, token); })) {
      error = "the token was not issued";
      return;
    }
    // One token coin and one zunt coin per take.
    const bytes32 a_ph = decode_puzzle_hash(w.run(w.a->get_next_address(token, true)));
    const bytes32 b_ph = decode_puzzle_hash(b_address);
    std::vector<Addition> tokens, zunt;
    for (int i = 0; i < 2 * kTakes; ++i) {
      tokens.push_back(Addition{a_ph, static_cast<std::uint64_t>(1 + i), {}});
      zunt.push_back(Addition{b_ph, kPrice * 2 + static_cast<std::uint64_t>(i), {}});
    }
    const TransactionRecord split_tokens = w.run(w.a->send_transaction_multi(token, tokens));
    const TransactionRecord split_zunt = w.run(w.b->send_transaction_multi(1, zunt));
    if (!w.settle_until([&] { return w.run(w.a->get_spendable_coins(token)).confirmed_records.size() >= tokens.size() &&
                                     w.run(w.b->get_spendable_coins(1)).confirmed_records.size() >= zunt.size(); })) {
      error = "the coins were not split";
      return;
    }
    for (int i = 0; i < 2 * kTakes; ++i) {
      const OfferIdAmounts terms{{token, -static_cast<std::int64_t>(1 + i)}, {1u, static_cast<std::int64_t>(kPrice)}};
      offers.push_back(w.run(w.a->create_offer_for_ids(terms)).first);
    }
    const TradeRecord model = w.run(w.a->get_offer(offers.front()->name(), true));
    w.run(testing::fill_trades(&w.a_scope().node().wallet_state_manager(), model, kTrades, true));
  }
};

OfferWorld& offer_world() {
  static OfferWorld world;
  return world;
}

void BM_TakeOffer(benchmark::State& state) {
  OfferWorld& o = offer_world();
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  const bool rpc = state.range(0) != 0;
  std::size_t next = rpc ? kTakes : 0;
  WalletStateManager* wsm = &o.w.b_scope().node().wallet_state_manager();
  WalletNode* node = &o.w.b_scope().node();
  for (auto _ : state) {
    const trading::OfferPtr offer = o.offers.at(next++);
    if (rpc) {
      benchmark::DoNotOptimize(o.w.run(o.w.b->take_offer(offer)));
    } else {
      benchmark::DoNotOptimize(o.w.run(take_in_process(wsm, node, offer)));
    }
  }
  state.SetLabel(rpc ? "rpc" : "in process");
}
BENCHMARK(BM_TakeOffer)->ArgName("rpc")->Arg(0)->Arg(1)->Iterations(kTakes)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_AllOffers(benchmark::State& state) {
  OfferWorld& o = offer_world();
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  const bool rpc = state.range(0) != 0;
  TradeStore& store = trade_manager_of(o.w.a_scope().node().wallet_state_manager())->trade_store();
  for (auto _ : state) {
    std::size_t size = 0;
    if (rpc) {
      size = o.w.run(o.w.a->get_all_offers(500, 550, "RELEVANCE", false, false, false, false, true)).size();
    } else {
      TradeQuery query;
      query.start = 500;
      query.end = 550;
      query.sort_key = "RELEVANCE";
      query.include_completed = true;
      size = o.w.run(store.get_trades_between(std::move(query))).size();
    }
    if (size != 50) state.SkipWithError("not a page of 50");
  }
  state.SetLabel(rpc ? "rpc" : "store");
}
BENCHMARK(BM_AllOffers)->ArgName("rpc")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::wallet
