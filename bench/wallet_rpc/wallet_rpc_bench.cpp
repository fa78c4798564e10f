// The wallet's routes through WalletRpcClient on loopback TLS. Compare side
// by side:
//   BM_RoundTrip/healthz            the server's cheapest route
//   BM_RoundTrip/get_wallet_balance a balance, per round trip
//   BM_TransactionsPage/store       a page of 50 at position 5000 among
//                                   10,000 records, read from the store
//   BM_TransactionsPage/rpc         the same page through get_transactions
//   BM_CoinRecords/store            a filtered query over 100,000 coins
//                                   (an amount range matching 500), read
//                                   from the store
//   BM_CoinRecords/rpc              the same query through get_coin_records
//   BM_SendTransaction/inputs:1/rpc:0    the standard wallet's send (build,
//   BM_SendTransaction/inputs:100/rpc:0  sign, record) under the state
//                                        manager's lock, in process
//   BM_SendTransaction/inputs:1/rpc:1    the same send through
//   BM_SendTransaction/inputs:100/rpc:1  send_transaction
// A send spends 1 or 100 coins of a simulator-synced wallet; the pending
// record is deleted between runs. Times are wall-clock: the loop, TLS and
// SQLite's worker threads all take part.

#include <benchmark/benchmark.h>

#include "morv/wallet/state/wallet_state_manager.hpp"
#include "wallet_rpc/two_wallets.hpp"
#include "wallet_rpc/wallet_rpc_fixture.hpp"

namespace morv::wallet {
namespace {

constexpr std::uint32_t kTransactions = 10'000;
constexpr std::uint32_t kCoins = 100'000;
constexpr std::uint64_t kRangeStart = 50'000;
constexpr std::uint64_t kRangeMatches = 500;

bytes32 numbered(std::uint32_t n, std::uint8_t kind) {
  Bytes b(32, kind);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return bytes32(b);
}

async::Task<void> fill(WalletStateManager* wsm) {
  DBWrapper2::Writer writer = co_await wsm->db_wrapper->writer();
  for (std::uint32_t i = 0; i < kTransactions; ++i) {
    TransactionRecord r;
    r.confirmed_at_height = uint32(i + 1);
    r.created_at_time = uint64(1'700'000'000 + i);
    r.to_puzzle_hash = numbered(i, 0x11);
    r.amount = uint64(1000 + i);
    r.fee_amount = uint64(0);
    r.confirmed = true;
    r.sent = uint32(0);
    r.wallet_id = uint32(1);
    r.type = uint32(enum_value(TransactionType::INCOMING_TX));
    r.name = numbered(i, 0x22);
    r.additions.push_back(Coin{numbered(i, 0x33), r.to_puzzle_hash, r.amount});
    co_await wsm->tx_store->add_transaction_record(std::move(r), &writer);
  }
  for (std::uint32_t i = 0; i < kCoins; ++i) {
    WalletCoinRecord c;
    c.coin = Coin{numbered(i, 0x44), numbered(i % 100, 0x55), uint64(i + 1)};
    c.confirmed_block_height = uint32(i / 10 + 1);
    c.spent_block_height = uint32(0);
    c.wallet_id = uint32(1);
    co_await wsm->coin_store->add_coin_record(std::move(c), &writer);
  }
  co_await writer.commit();
}

// One logged-in wallet holding the records above, made once.
testing::RpcWallet& filled_wallet() {
  static testing::RpcWallet w;
  static const bool filled = [] {
    if (!w.run(w.node->start_with_fingerprint(w.add_key(1)))) throw std::runtime_error("no log-in");
    w.run(fill(&w.node->wallet_state_manager()));
    return true;
  }();
  (void)filled;
  return w;
}

// A logged-in wallet holding nothing: the balance route reads no coins of
// the fixture above (they pay puzzle hashes the wallet has no keys for).
testing::RpcWallet& empty_wallet() {
  static testing::RpcWallet w;
  static const bool logged_in = w.run(w.node->start_with_fingerprint(w.add_key(2)));
  if (!logged_in) throw std::runtime_error("no log-in");
  return w;
}

void BM_RoundTrip(benchmark::State& state) {
  testing::RpcWallet& w = empty_wallet();
  const bool balance = state.range(0) != 0;
  for (auto _ : state) {
    if (balance) {
      benchmark::DoNotOptimize(w.run(w.client->get_wallet_balance(1)));
    } else {
      benchmark::DoNotOptimize(w.run(w.client->fetch("healthz", Json(JsonObject{}))));
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(balance ? "get_wallet_balance" : "healthz");
}
BENCHMARK(BM_RoundTrip)->ArgName("balance")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TransactionsPage(benchmark::State& state) {
  testing::RpcWallet& w = filled_wallet();
  const bool rpc = state.range(0) != 0;
  WalletTransactionStore& store = *w.node->wallet_state_manager().tx_store;
  for (auto _ : state) {
    std::size_t size = 0;
    if (rpc) {
      size = w.run(w.client->get_transactions(1, 5000, 5050)).size();
    } else {
      size = w.run(store.get_transactions_between(1, 5000, 5050, std::nullopt, false, {})).size();
    }
    if (size != 50) state.SkipWithError("not a page of 50");
  }
  state.SetLabel(rpc ? "rpc" : "store");
}
BENCHMARK(BM_TransactionsPage)->ArgName("rpc")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CoinRecords(benchmark::State& state) {
  testing::RpcWallet& w = filled_wallet();
  const bool rpc = state.range(0) != 0;
  GetCoinRecords query;
  query.wallet_id = uint32(1);
  query.amount_range = UInt64Range{uint64(kRangeStart), uint64(kRangeStart + kRangeMatches - 1)};
  query.limit = uint32(1000);
  query.include_total_count = true;
  WalletCoinStore& store = *w.node->wallet_state_manager().coin_store;
  for (auto _ : state) {
    std::size_t size = 0;
    if (rpc) {
      size = w.run(w.client->get_coin_records(query)).at("coin_records").as_array().size();
    } else {
      size = w.run(store.get_coin_records(query)).records.size();
    }
    if (size != kRangeMatches) state.SkipWithError("unexpected match count");
  }
  state.SetLabel(rpc ? "rpc" : "store");
}
BENCHMARK(BM_CoinRecords)->ArgName("rpc")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The send the route makes, without the RPC layer.
async::Task<TransactionRecord> send_in_process(WalletStateManager* wsm, uint64 amount, bytes32 puzzle_hash) {
  const async::Mutex::Guard guard = co_await wsm->lock.lock();
  TransactionRecord tx = co_await wsm->main_wallet->generate_signed_transaction(guard, amount, puzzle_hash, SendOptions{});
  co_await wsm->main_wallet->push_transaction(tx);
  co_return tx;
}

void BM_SendTransaction(benchmark::State& state) {
  const auto inputs = static_cast<std::size_t>(state.range(0));
  const bool rpc = state.range(1) != 0;
  testing::TwoRpcWallets w;
  // Fifty blocks pay A a hundred coins.
  const bytes32 ph = decode_puzzle_hash(w.run(w.a->get_next_address(1, true)));
  for (int i = 0; i < 50; ++i) w.run(w.sim().farm_new_transaction_block(FarmNewBlockProtocol{ph}));
  if (!w.settle(2)) return state.SkipWithError("the wallets did not follow");
  const SpendableCoins coins = w.run(w.a->get_spendable_coins(1));
  if (coins.confirmed_records.size() < inputs) return state.SkipWithError("too few coins");
  std::uint64_t all = 0;
  for (const CoinRecord& r : coins.confirmed_records) all += r.coin.amount.value();
  // One coin covers 1 grint; only all of them cover their whole sum.
  const std::uint64_t amount = inputs == 1 ? 1 : all;
  if (inputs != 1 && coins.confirmed_records.size() != inputs) return state.SkipWithError("not exactly 100 coins");
  const std::string to = w.run(w.b->get_next_address(1, true));
  const bytes32 to_puzzle_hash = decode_puzzle_hash(to);
  WalletStateManager* wsm = &w.a_scope().node().wallet_state_manager();
  for (auto _ : state) {
    const TransactionRecord tx = rpc ? w.run(w.a->send_transaction(1, amount, to, 0))
                                     : w.run(send_in_process(wsm, uint64(amount), to_puzzle_hash));
    state.PauseTiming();
    if (tx.removals.size() != inputs) state.SkipWithError("unexpected input count");
    // The send's own messages make the wallet busy (not synced) for a
    // moment; the route that deletes its record waits for synced.
    if (!w.wait_for([&] { return w.run(w.a->get_synced()); })) state.SkipWithError("the wallet did not settle");
    w.run(w.a->delete_unconfirmed_transactions(1));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SendTransaction)
    ->ArgNames({"inputs", "rpc"})
    ->ArgsProduct({{1, 100}, {0, 1}})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::wallet
