/*
 * Times one SHA-256 call over a constant 64-byte buffer allocated outside the loop.
 */
#include <benchmark/benchmark.h>

#include "morv/util/sha256.hpp"

#include <vector>

static void BM_Sha256_64Bytes(benchmark::State& state) {
  std::vector<std::uint8_t> data(64, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(morv::sha256(data));
}
BENCHMARK(BM_Sha256_64Bytes);
