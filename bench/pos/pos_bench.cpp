// Plotting time and memory against a one-thread sort of the same entries,
// quality and proof lookup, verification. Plots go to the directory in
// MORV_BENCH_DIR (default: the system's temporary directory). Threads of the
// lookup plot: MORV_BENCH_THREADS (default 4).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "morv/pos/compression.hpp"
#include "morv/pos/disk_plotter.hpp"
#include "morv/pos/disk_prover.hpp"
#include "morv/pos/plotter_core.hpp"
#include "morv/pos/verifier.hpp"
#include "morv/util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morv::pos;

const std::vector<std::uint8_t> kPlotId(32, 0x42);
const std::vector<std::uint8_t> kMemo(128, 0x01);
constexpr int kLookupK = 20;  // plot size of the lookup benchmarks

PlotId plot_id_digest() {
  PlotId id;
  std::copy(kPlotId.begin(), kPlotId.end(), id.begin());
  return id;
}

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

fs::path plot(int k, const std::string& name, std::uint32_t buffer_mb = 0, unsigned threads = bench_threads()) {
  const fs::path dir = bench_dir();
  std::ostringstream log;
  DiskPlotter(log).create_plot_disk(dir.string(), dir.string(), dir.string(), name, k, kMemo, kPlotId, buffer_mb, 0,
                                    0, threads, false);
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

// The process's peak resident size since the last reset, in MiB: the
// kernel's high-water mark, which writing 5 to clear_refs sets back to the
// present size. Without that file (not Linux) the peak of the whole process.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

long peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Arguments: k, the buffer in MiB (0: in memory; smaller than the in-memory
// need: partition files) and the thread count. Compare with SortEntries/k.
void BM_Plot(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const auto buffer_mb = static_cast<std::uint32_t>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(2));
  reset_peak_rss();
  for (auto _ : state) {
    const auto path = plot(k, "plot-" + std::to_string(k) + ".plot", buffer_mb, threads);
    state.PauseTiming();
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
    fs::remove(path);
    state.ResumeTiming();
  }
  state.counters["model_MiB"] = static_cast<double>(plotter_memory_mib(k));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
  state.counters["threads"] = threads;
}
BENCHMARK(BM_Plot)
    ->Args({22, 64, 4})
    ->Args({18, 0, 1})
    ->Args({18, 0, 4})
    ->Args({20, 0, 1})
    ->Args({20, 0, 4})
    ->Args({22, 0, 1})
    ->Args({22, 0, 4})
    ->Args({25, 0, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What plotting is measured against: std::sort on one thread, in the
// plotter's entry order, of as many entries as a plot's seven tables hold.
// The entries are table 1's (f1 of every x), sorted once per table; the
// later tables are a few percent smaller.
void BM_SortEntries(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  using detail::SmallEntry;
  const PlotId id = plot_id_digest();
  std::vector<SmallEntry> table(std::size_t{1} << k), work;
  for (std::uint32_t x = 0; x < table.size(); ++x) {
    const Node n = f1(id, k, x);
    table[x] = SmallEntry{n.y, n.meta, x, 0};
  }
  for (auto _ : state) {
    for (int t = 0; t < kTableCount; ++t) {
      state.PauseTiming();
      work = table;
      state.ResumeTiming();
      std::sort(work.begin(), work.end(), detail::EntryLess{});
      benchmark::DoNotOptimize(work.data());
    }
  }
  state.counters["entries"] = static_cast<double>(table.size() * kTableCount);
}
BENCHMARK(BM_SortEntries)->Arg(18)->Arg(20)->Arg(22)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
