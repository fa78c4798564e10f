// Making a 200-block chain with transactions on test constants: blocks per
// second, and the shares of the time spent proving VDFs and looking up
// proofs of space in the plots (the rest: signing, generators, records).

#include <benchmark/benchmark.h>

#include <chrono>

#include "morv/simulator/block_assembly.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

void BM_Make200BlockChainWithTransactions(benchmark::State& state) {
  testing::TestBlockTools& bt = testing::shared_block_tools();
  std::size_t blocks = 0;
  std::chrono::duration<double> total{0};
  simulator::GenerationTimes spent;
  for (auto _ : state) {
    const simulator::GenerationTimes before = simulator::generation_times();
    const auto start = std::chrono::steady_clock::now();
    const testing::TestChain chain = testing::make_test_chain(*bt, {.num_blocks = 200});
    total += std::chrono::steady_clock::now() - start;
    const simulator::GenerationTimes after = simulator::generation_times();
    spent.vdf += after.vdf - before.vdf;
    spent.proofs += after.proofs - before.proofs;
    blocks += chain.blocks.size();
    benchmark::DoNotOptimize(chain.blocks.data());
  }
  const double seconds = total.count();
  state.counters["blocks_per_s"] = static_cast<double>(blocks) / seconds;
  state.counters["vdf_share"] = std::chrono::duration<double>(spent.vdf).count() / seconds;
  state.counters["proof_share"] = std::chrono::duration<double>(spent.proofs).count() / seconds;
}
BENCHMARK(BM_Make200BlockChainWithTransactions)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
}  // namespace morv
