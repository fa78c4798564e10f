/*
 * Times the Merkle set in three ways: the root computed straight from a list, the root of a set
 * filled value by value, and a proof made and then confirmed. They draw their input from one
 * seeded generator, so the two root benchmarks see identical values at equal sizes and can be
 * compared directly.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "morv/util/merkle_set.hpp"

namespace {

std::vector<morv::bytes32> random_values(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<morv::bytes32> out;
  for (std::size_t i = 0; i < n; ++i) {
    morv::Digest32 v;
    // Each byte takes the low eight bits of its own 64-bit draw.
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    out.emplace_back(v);
  }
  return out;
}

void BM_ComputeMerkleSetRoot(benchmark::State& state) {
  const auto values = random_values(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(morv::compute_merkle_set_root(values));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ComputeMerkleSetRoot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MerkleSetAddAndRoot(benchmark::State& state) {
  const auto values = random_values(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A new set per pass puts the insertions inside the timed region along with the root.
    morv::MerkleSet s;
    for (const auto& v : values) s.add_already_hashed(v);
    benchmark::DoNotOptimize(s.get_root());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MerkleSetAddAndRoot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MerkleSetProveAndConfirm(benchmark::State& state) {
  const auto values = random_values(10'000);
  morv::MerkleSet s;
  for (const auto& v : values) s.add_already_hashed(v);
  const auto root = s.get_root();
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps after the last value, so proofs cover the whole set in turn.
    const auto& v = values[i++ % values.size()];
    auto [included, proof] = s.is_included_already_hashed(v);
    benchmark::DoNotOptimize(morv::confirm_included_already_hashed(root, v, proof));
  }
}
BENCHMARK(BM_MerkleSetProveAndConfirm);

}  // namespace
