#pragma once
// Pieces shared by the asset wallets' benchmarks: numbered ids for filling
// tables, and timing a bundle as the mempool runs it.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "morv/consensus/constants.hpp"
#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::wallet::bench {

// 32 bytes of `tag` whose first three carry `i`: distinct ids per row.
inline bytes32 numbered(int i, std::uint8_t tag) {
  Bytes b(32, tag);
  b[0] = static_cast<std::uint8_t>(i >> 16);
  b[1] = static_cast<std::uint8_t>(i >> 8);
  b[2] = static_cast<std::uint8_t>(i);
  return bytes32::from_bytes(b);
}

// Runs `bundle` once to check that it passes, then times it as the mempool
// runs it; its cost as blocks and fees count it goes into the "cost"
// counter.
inline void time_bundle(benchmark::State& state, const SpendBundle& bundle) {
  const BlockGenerator generator = simple_solution_generator(bundle.coin_spends);
  const std::uint64_t max_cost = static_cast<std::uint64_t>(test_constants().MAX_BLOCK_COST_ZOBU.value());
  const NPCResult first = get_name_puzzle_conditions(generator, max_cost, true, uint32(0), test_constants());
  if (first.error) {
    state.SkipWithError("the bundle does not run");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_name_puzzle_conditions(generator, max_cost, true, uint32(0), test_constants()));
  }
  state.counters["cost"] = static_cast<double>(first.cost.value());
}

}  // namespace morv::wallet::bench
