// Aggregate verification shared out over threads, as block validation runs
// it with its worker threads.

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "signed_batch.hpp"

namespace {

using namespace morv::bls;
using namespace morv::bls::bench;

// One thread per task for each call: starting a few threads costs little
// next to the tens of milliseconds of a large verification.
void run_on_threads(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(task, i);
  for (auto& t : threads) t.join();
}

void BM_AggregateVerifyThreads(benchmark::State& state) {
  const SignedBatch& b = signed_batch(static_cast<int>(state.range(0)));
  auto threads = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(AugSchemeMPL::aggregate_verify(b.pks, b.msgs, b.agg, threads, run_on_threads));
  }
}
BENCHMARK(BM_AggregateVerifyThreads)
    ->ArgNames({"pairs", "threads"})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Args({1000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
