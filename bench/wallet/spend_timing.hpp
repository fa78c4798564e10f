#pragma once
// Timing a block generator as a node runs a mempool item: shared by the
// wallet's puzzle benchmarks.

#include <benchmark/benchmark.h>

#include "morv/chain/run_generator.hpp"

namespace morv::puzzles::bench {

// Runs `generator` once to check that its spends pass, then times it; the
// spends' cost as blocks and fees count it goes into the "cost" counter.
inline void time_generator(benchmark::State& state, const Bytes& generator) {
  const GeneratorResult first = run_block_generator(generator, {}, vm::INFINITE_COST, MEMPOOL_MODE);
  if (!first.conditions) {
    state.SkipWithError("the spend failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_block_generator(generator, {}, vm::INFINITE_COST, MEMPOOL_MODE));
  state.counters["cost"] = static_cast<double>(first.conditions->cost.value());
}

}  // namespace morv::puzzles::bench
