// RPC round trips on loopback TLS against a full node on the fixture chain:
// the chain state, a coin-record query, and the framework's health check as
// the floor (the cost of one HTTPS call that reads nothing).

#include <benchmark/benchmark.h>

#include "full_node_rpc/rpc_node_fixture.hpp"
#include "support/test_block_tools.hpp"

namespace {

using morv::testing::RpcNode;

RpcNode& node() {
  static RpcNode rpc(24);
  return rpc;
}

void BM_RpcHealthz(benchmark::State& state) {
  RpcNode& rpc = node();
  for (auto _ : state) benchmark::DoNotOptimize(rpc.run(rpc.client->healthz()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcHealthz)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RpcGetBlockchainState(benchmark::State& state) {
  RpcNode& rpc = node();
  for (auto _ : state) benchmark::DoNotOptimize(rpc.run(rpc.client->get_blockchain_state()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcGetBlockchainState)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RpcGetCoinRecordsByPuzzleHash(benchmark::State& state) {
  RpcNode& rpc = node();
  // The puzzle hash the fixture chain's rewards pay.
  const morv::bytes32 ph = morv::testing::shared_block_tools()->get_farmer_wallet_tool().get_new_puzzlehash();
  std::size_t records = 0;
  for (auto _ : state) records = rpc.run(rpc.client->get_coin_records_by_puzzle_hash(ph)).size();
  state.counters["records"] = static_cast<double>(records);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcGetCoinRecordsByPuzzleHash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
