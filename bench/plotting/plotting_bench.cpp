// The farming side's plot work: refresh cycles over many plot files, cold
// and from the plot cache; saving and loading a large cache; making plots;
// checking plots. Files go below MORV_BENCH_DIR (default: the system's
// temporary directory); plotting threads: MORV_BENCH_THREADS (default 4).
//
// Per-plot cost of the check: compare CheckPlots/25 with CheckPlots/5 (both
// include the same wait for the plots to load).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/plotting/check_plots.hpp"
#include "morv/plotting/create_plots.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/plot_cache.hpp"
#include "morv/plotting/plot_manager.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/derive_keys.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morv;
using namespace morv::plotting;

constexpr int kSourcePlots = 5;
constexpr int kManyPlots = 1000;
constexpr int kCacheEntries = 10000;

fs::path bench_dir() {
  static const fs::path dir = [] {
    const char* env = std::getenv("MORV_BENCH_DIR");
    fs::path path = env != nullptr ? fs::path(env) : fs::temp_directory_path();
    path /= "morv-plotting-bench-" + std::to_string(::getpid());
    fs::create_directories(path);
    return path;
  }();
  return dir;
}

std::uint32_t bench_threads() {
  const char* threads = std::getenv("MORV_BENCH_THREADS");
  return threads != nullptr ? static_cast<std::uint32_t>(std::atoi(threads)) : 4;
}

const bls::PrivateKey& master() {
  static const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 0x42));
  return sk;
}

PlotKeys plot_keys() {
  return {wallet::master_sk_to_farmer_sk(master()).get_g1(), wallet::master_sk_to_pool_sk(master()).get_g1(),
          std::nullopt};
}

Params params(int k, int num, const fs::path& final_dir) {
  Params p;
  p.size = k;
  p.num = num;
  p.buffer = 0;
  p.buckets = 0;
  p.num_threads = bench_threads();
  p.tmp_dir = bench_dir() / "tmp";
  p.final_dir = final_dir;
  return p;
}

// A root of its own per use, with the packaged configuration.
fs::path make_root(const std::string& name) {
  const fs::path root = bench_dir() / name;
  create_default_morv_config(root);
  return root;
}

// Five k=18 plots, made once.
const std::vector<fs::path>& source_plots() {
  static const std::vector<fs::path> plots = [] {
    std::ostringstream output;
    const auto made = create_plots(params(18, kSourcePlots, bench_dir() / "source"), plot_keys(), false,
                                   std::nullopt, &output);
    std::vector<fs::path> out;
    for (const auto& [id, path] : made.created) out.push_back(path);
    return out;
  }();
  return plots;
}

// `count` plot files under distinct names in one directory of `root`:
// hard links to the source plots.
void link_plots(const fs::path& root, int count) {
  const fs::path dir = bench_dir() / (root.filename().string() + "-plots");
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const fs::path link = dir / fmt::format("plot-k18-{:064x}.plot", i);
    if (!fs::exists(link)) fs::create_hard_link(source_plots()[i % source_plots().size()], link);
  }
  add_plot_directory(root, dir.string());
}

std::unique_ptr<PlotManager> manager_of(const fs::path& root,
                                        unsigned workers = PlotManagerDependencies::kDefaultBatchWorkers) {
  auto manager = std::make_unique<PlotManager>(root, nullptr, std::nullopt, false, PlotsRefreshParameter{},
                                               PlotManagerDependencies{.batch_workers = workers});
  manager->set_public_keys({plot_keys().farmer_public_key}, {*plot_keys().pool_public_key});
  return manager;
}

const fs::path& many_plots_root() {
  static const fs::path root = [] {
    fs::path r = make_root("many");
    link_plots(r, kManyPlots);
    return r;
  }();
  return root;
}

// Argument: the batch's worker threads.
void BM_RefreshCycleCold(benchmark::State& state) {
  const fs::path& root = many_plots_root();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(root / "cache" / "plot_manager_v2.dat");
    auto manager = manager_of(root, static_cast<unsigned>(state.range(0)));
    state.ResumeTiming();
    manager->refresh_cycle();  // opens every file and saves the cache
    state.PauseTiming();
    if (manager->plot_count() != kManyPlots) state.SkipWithError("not every plot loaded");
    manager.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kManyPlots);
}
BENCHMARK(BM_RefreshCycleCold)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A restarted harvester: the cache is loaded, and the cycle opens no file.
void BM_RefreshCycleFromCache(benchmark::State& state) {
  const fs::path& root = many_plots_root();
  manager_of(root)->refresh_cycle();  // leaves a full cache file
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = manager_of(root);
    manager->cache().load();
    state.ResumeTiming();
    manager->refresh_cycle();
    state.PauseTiming();
    if (manager->plot_count() != kManyPlots) state.SkipWithError("not every plot loaded");
    manager.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kManyPlots);
}
BENCHMARK(BM_RefreshCycleFromCache)->Unit(benchmark::kMillisecond);

Cache& big_cache() {
  static const std::unique_ptr<Cache> cache = [] {
    auto c = std::make_unique<Cache>(bench_dir() / "cache" / "plot_manager_v2.dat");
    std::vector<CacheEntry> entries;
    for (const fs::path& plot : source_plots())
      entries.push_back(CacheEntry::from_disk_prover(disk_prover_factory().open(plot.string()), 1.7e9));
    for (int i = 0; i < kCacheEntries; ++i)
      c->update(fmt::format("/farm/disk{}/plot-k32-{:064x}.plot", i % 20, i), entries[i % entries.size()]);
    return c;
  }();
  return *cache;
}

void BM_CacheSave(benchmark::State& state) {
  Cache& cache = big_cache();
  for (auto _ : state) cache.save();
  state.counters["file_KiB"] = static_cast<double>(fs::file_size(cache.path())) / 1024;
  state.SetItemsProcessed(state.iterations() * kCacheEntries);
}
BENCHMARK(BM_CacheSave)->Unit(benchmark::kMillisecond);

void BM_CacheLoad(benchmark::State& state) {
  big_cache().save();
  Cache cache(big_cache().path());
  for (auto _ : state) cache.load();
  if (cache.size() != static_cast<std::size_t>(kCacheEntries)) state.SkipWithError("entries lost");
  state.SetItemsProcessed(state.iterations() * kCacheEntries);
}
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMillisecond);

// Argument: k.
void BM_CreatePlots(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const fs::path dir = bench_dir() / ("create-" + std::to_string(k));
  for (auto _ : state) {
    std::ostringstream output;
    const auto made = create_plots(params(k, 1, dir), plot_keys(), true, std::nullopt, &output);
    state.PauseTiming();
    for (const auto& [id, path] : made.created) fs::remove(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreatePlots)->Arg(18)->Arg(20)->Unit(benchmark::kMillisecond);

// Argument: the number of plots checked, with 30 challenges each.
void BM_CheckPlots(benchmark::State& state) {
  const int plots = static_cast<int>(state.range(0));
  const fs::path root = make_root("check-" + std::to_string(plots));
  link_plots(root, plots);
  keychain::KeyringWrapper::set_keys_root_path(bench_dir() / "keys");
  for (auto _ : state) check_plots(root, 30, std::nullopt, std::nullopt, false, false);
  keychain::KeyringWrapper::cleanup_shared_instance();
  state.SetItemsProcessed(state.iterations() * plots);
}
BENCHMARK(BM_CheckPlots)->Arg(5)->Arg(25)->Unit(benchmark::kMillisecond)->Iterations(3);

// Quiet logs, and the files removed at the end.
struct Setup {
  Setup() {
    set_log_handlers({}, LogLevel::CRITICAL);
    bench_dir();  // made first, so that it outlives this object
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(bench_dir(), ignored);
  }
} setup;

}  // namespace
