// Plotting time and memory, quality and proof lookup, verification.
// Plots go to the directory in MORV_BENCH_DIR (default: the system's
// temporary directory). Plotting threads: MORV_BENCH_THREADS (default 4).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "morv/pos/compression.hpp"
#include "morv/pos/disk_plotter.hpp"
#include "morv/pos/disk_prover.hpp"
#include "morv/pos/verifier.hpp"
#include "morv/util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morv::pos;

const std::vector<std::uint8_t> kPlotId(32, 0x42);
const std::vector<std::uint8_t> kMemo(128, 0x01);
constexpr int kLookupK = 20;  // plot size of the lookup benchmarks

fs::path bench_dir() {
  const char* dir = std::getenv("MORV_BENCH_DIR");
  fs::path path = dir != nullptr ? fs::path(dir) : fs::temp_directory_path();
  path /= "morv-pos-bench-" + std::to_string(::getpid());
  fs::create_directories(path);
  return path;
}

unsigned bench_threads() {
  const char* threads = std::getenv("MORV_BENCH_THREADS");
  return threads != nullptr ? static_cast<unsigned>(std::atoi(threads)) : 4;
}

fs::path plot(int k, const std::string& name, std::uint32_t buffer_mb = 0) {
  const fs::path dir = bench_dir();
  std::ostringstream log;
  DiskPlotter(log).create_plot_disk(dir.string(), dir.string(), dir.string(), name, k, kMemo, kPlotId, buffer_mb, 0,
                                    0, bench_threads(), false);
  return dir / name;
}

Challenge challenge(std::uint64_t n) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return morv::sha256(bytes);
}

const DiskProver& lookup_prover() {
  static const auto prover = [] {
    auto path = plot(kLookupK, "lookup.plot");
    return std::make_unique<DiskProver>(path.string());
  }();
  return *prover;
}

long peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Arguments: k, and the buffer in MiB (0: in memory; smaller than the
// in-memory need: partition files).
void BM_Plot(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const auto buffer_mb = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    const auto path = plot(k, "plot-" + std::to_string(k) + ".plot", buffer_mb);
    state.PauseTiming();
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
    fs::remove(path);
    state.ResumeTiming();
  }
  state.counters["model_MiB"] = static_cast<double>(plotter_memory_mib(k));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
  state.counters["threads"] = bench_threads();
}
// Partitioned runs first and then ascending k, so that the process's peak
// resident size belongs to the run that reports it.
BENCHMARK(BM_Plot)
    ->Args({22, 64})
    ->Args({18, 0})
    ->Args({20, 0})
    ->Args({22, 0})
    ->Args({25, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QualitiesForChallenge(benchmark::State& state) {
  const DiskProver& prover = lookup_prover();
  std::uint64_t n = 0, found = 0;
  for (auto _ : state) found += prover.get_qualities_for_challenge(challenge(n++)).size();
  state.counters["qualities_per_challenge"] = static_cast<double>(found) / static_cast<double>(n);
}
BENCHMARK(BM_QualitiesForChallenge)->Unit(benchmark::kMicrosecond);

// Challenges of the lookup plot that have at least one quality.
const std::vector<Challenge>& answered() {
  static const auto list = [] {
    std::vector<Challenge> out;
    for (std::uint64_t n = 0; out.size() < 256; ++n)
      if (!lookup_prover().get_qualities_for_challenge(challenge(n)).empty()) out.push_back(challenge(n));
    return out;
  }();
  return list;
}

void BM_FullProof(benchmark::State& state) {
  const DiskProver& prover = lookup_prover();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(prover.get_full_proof(answered()[i++ % answered().size()], 0));
}
BENCHMARK(BM_FullProof)->Unit(benchmark::kMicrosecond);

void BM_ValidateProof(benchmark::State& state) {
  const DiskProver& prover = lookup_prover();
  const Challenge c = answered()[0];
  const auto proof = prover.get_full_proof(c, 0);
  for (auto _ : state) benchmark::DoNotOptimize(validate_proof(kPlotId, kLookupK, c, proof));
}
BENCHMARK(BM_ValidateProof)->Unit(benchmark::kMicrosecond);

// Compressed forms of the lookup plot: argument the level (0: the plain
// plot). Size and lookup times per level, side by side.
const DiskProver& prover_at_level(int level) {
  static std::map<int, std::unique_ptr<DiskProver>> provers;
  auto& prover = provers[level];
  if (!prover) {
    if (level == 0) return lookup_prover();
    const fs::path path = bench_dir() / ("lookup-" + std::to_string(level) + ".plot");
    std::ostringstream log;
    detail::compress_plot(lookup_prover().get_filename(), path, level, log);
    prover = std::make_unique<DiskProver>(path.string());
  }
  return *prover;
}

void BM_CompressedQualities(benchmark::State& state) {
  const DiskProver& prover = prover_at_level(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(prover.get_qualities_for_challenge(answered()[i++ % answered().size()]));
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(prover.get_filename())) / (1 << 20);
}
BENCHMARK(BM_CompressedQualities)->DenseRange(0, kMaxCompressionLevel)->Unit(benchmark::kMicrosecond);

void BM_CompressedFullProof(benchmark::State& state) {
  const DiskProver& prover = prover_at_level(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(prover.get_full_proof(answered()[i++ % answered().size()], 0));
}
BENCHMARK(BM_CompressedFullProof)->DenseRange(0, kMaxCompressionLevel)->Unit(benchmark::kMicrosecond);

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(bench_dir(), ignored);
  }
} cleanup;

}  // namespace
