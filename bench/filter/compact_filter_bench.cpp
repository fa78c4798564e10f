/*
 * Times building and encoding, decoding, and matching a compact filter over 2,000 pseudo-random
 * 32-byte items. The items come from fixed seeds, so repeated runs work on the same data, and in
 * the decode and match benchmarks the filter is made before the timed loop.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "morv/filter/compact_filter.hpp"

namespace {

// A block of 1,000 coins: their puzzle hashes and as many spent coin ids.
constexpr std::size_t kBlockCoins = 1000;

std::vector<morv::bytes32> random_hashes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<morv::bytes32> out;
  for (std::size_t i = 0; i < n; ++i) {
    morv::Digest32 v;
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    out.emplace_back(v);
  }
  return out;
}

void BM_FilterBuildAndEncode(benchmark::State& state) {
  const auto items = random_hashes(2 * kBlockCoins, 1);
  for (auto _ : state) benchmark::DoNotOptimize(morv::PyBIP158(items).get_encoded());
}
BENCHMARK(BM_FilterBuildAndEncode)->Unit(benchmark::kMicrosecond);

void BM_FilterDecode(benchmark::State& state) {
  const auto encoded = morv::PyBIP158(random_hashes(2 * kBlockCoins, 1)).get_encoded();
  for (auto _ : state) benchmark::DoNotOptimize(morv::PyBIP158::decode(encoded));
}
BENCHMARK(BM_FilterDecode)->Unit(benchmark::kMicrosecond);

void BM_FilterMatch(benchmark::State& state) {
  const morv::PyBIP158 filter(random_hashes(2 * kBlockCoins, 1));
  // Seed 2 differs from the filter's seed 1, so a probe matches only by chance and the loop times
  // misses. The index wraps after 1,024 probes.
  const auto probes = random_hashes(1024, 2);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(filter.match(probes[i++ % probes.size()]));
}
BENCHMARK(BM_FilterMatch);

}  // namespace
