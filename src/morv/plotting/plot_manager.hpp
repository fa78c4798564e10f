#pragma once
// PlotManager: the set of plots a harvester farms. A refresh thread scans
// the configured plot directories every `interval_seconds`, opens new plot
// files in batches on worker threads (or rebuilds them from the plot
// cache), checks their keys, size and compression level, notices removed,
// failed and duplicate files, and reports each cycle to a callback: one
// `started`, one `batch_processed` per batch, one `done`.
//
// Threads and locks:
// - The manager lock (lock(), not re-entrant) guards the loaded plots. The
//   refresh thread holds it for a whole batch; readers of plots() hold it.
//   Never call plot_count() or reset() while holding it.
// - The callback runs on the refresh thread, outside the manager lock.
// - Everything else is safe to call from any thread.
//
// Invariant: a file name is loaded at most once; other paths with the same
// file name are recorded as duplicates by directory and not loaded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/crypto/bls/elements.hpp"
#include "morv/plotting/plot_cache.hpp"
#include "morv/plotting/plot_records.hpp"
#include "morv/plotting/prover.hpp"

namespace morv::plotting {

// What tests replace; each must outlive the manager.
struct PlotManagerDependencies {
  // The most plot files opened at once within a batch: opening is mostly
  // waiting for the disk, and a few opens in flight keep one disk busy.
  static constexpr unsigned kDefaultBatchWorkers = 8;

  const async::Clock* clock = nullptr;            // the system clock when null
  const ProverFactory* prover_factory = nullptr;  // disk provers when null
  unsigned batch_workers = kDefaultBatchWorkers;
};

class PlotManager {
 public:
  using RefreshCallback = std::function<void(PlotRefreshEvents, const PlotRefreshResult&)>;

  // The highest compression level any decompresser handles.
  static constexpr int kMaxCompressionLevel = 7;

  using Dependencies = PlotManagerDependencies;

  // The cache file is "plot_manager_v2.dat" in the "cache" directory of the
  // resolved root.
  PlotManager(std::filesystem::path root_path, RefreshCallback refresh_callback,
              std::optional<std::string> match_str = std::nullopt, bool open_no_key_filenames = false,
              PlotsRefreshParameter refresh_parameter = {}, Dependencies dependencies = {});
  // Stops refreshing.
  ~PlotManager();
  PlotManager(const PlotManager&) = delete;
  PlotManager& operator=(const PlotManager&) = delete;

  // The manager lock, held while the guard lives.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The loaded plots by prover path. Only while holding lock().
  const std::map<std::string, PlotInfo>& plots() const { return plots_; }

  // Sets up decompression (levels above 7 are lowered to 7, logged as an
  // error) and returns the mode in use.
  HarvestingMode configure_decompresser(std::uint32_t context_count, std::uint32_t thread_count,
                                        bool disable_cpu_affinity, int max_compression_level_allowed, bool use_gpu,
                                        std::uint32_t gpu_index, bool enforce_gpu_index);

  // Unloads everything and forgets every record; the next cycle starts one
  // interval from now, as the initial one.
  void reset();

  void set_refresh_callback(RefreshCallback callback);
  void set_public_keys(std::vector<bls::G1Element> farmer_public_keys, std::vector<bls::G1Element> pool_public_keys);
  // Both lists non-empty.
  bool public_keys_available() const;
  // True until the first cycle after creation or a reset has finished.
  bool initial_refresh() const;
  std::size_t plot_count();
  // Duplicate directory joined with the file name, for every recorded duplicate.
  std::vector<std::string> get_duplicates() const;
  // Paths that failed to open, with the whole Unix second of the failure.
  std::map<std::string, std::int64_t> failed_to_open_filenames() const;
  // Paths whose farmer or pool key is not among the keys set.
  std::set<std::string> no_key_filenames() const;
  PlotsRefreshParameter refresh_parameter() const;
  void set_refresh_parameter(const PlotsRefreshParameter& parameter);
  int max_compression_level_allowed() const;
  Cache& cache() { return cache_; }
  const std::filesystem::path& root_path() const { return root_path_; }

  // More than interval_seconds since the last cycle ended, or a trigger
  // since the last cycle began.
  bool needs_refresh() const;
  // The next check starts a cycle, also when one is running now (it may
  // have looked at the directories before the change).
  void trigger_refresh();
  // Loads the cache and starts the refresh thread unless it runs; it checks
  // every `sleep_interval` whether a cycle is due.
  void start_refreshing(std::chrono::milliseconds sleep_interval = std::chrono::milliseconds(1000));
  // Ends the thread after its current batch and waits for it. Loaded plots stay.
  void stop_refreshing();

  // One whole cycle on the calling thread: what the refresh thread runs each
  // time a cycle is due. Any failure is logged and resets the manager.
  void refresh_cycle();
  // One batch of plot paths, under the manager lock, on worker threads.
  PlotRefreshResult refresh_batch(const std::vector<std::string>& plot_paths);

 private:
  struct FilenamePaths {
    std::string loaded_directory;
    std::set<std::string> duplicate_directories;
  };
  struct BatchState;

  double now() const { return clock_->unix_now(); }
  void refresh_loop(std::chrono::milliseconds sleep_interval);
  void run_cycle();
  // Waits up to `d`; false when a stop was asked for meanwhile.
  bool pause(std::chrono::milliseconds d);
  void call_back(PlotRefreshEvents event, const PlotRefreshResult& result);
  std::optional<PlotInfo> process_file(const std::string& file_path, BatchState& batch);

  const std::filesystem::path root_path_;
  const async::Clock* clock_;
  const ProverFactory& prover_factory_;
  const unsigned batch_workers_;
  const std::optional<std::string> match_str_;
  const bool open_no_key_filenames_;
  Cache cache_;

  std::mutex mutex_;  // the manager lock
  std::map<std::string, PlotInfo> plots_;

  mutable std::mutex filename_paths_mutex_;  // plot_filename_paths_lock
  std::map<std::string, FilenamePaths> plot_filename_paths_;

  // Guards the small state below; never held while taking another lock.
  mutable std::mutex state_mutex_;
  std::map<std::string, std::int64_t> failed_to_open_filenames_;
  std::set<std::string> no_key_filenames_;
  std::vector<bls::G1Element> farmer_public_keys_;
  std::vector<bls::G1Element> pool_public_keys_;
  PlotsRefreshParameter refresh_parameter_;
  RefreshCallback refresh_callback_;
  double last_refresh_time_ = 0;
  bool refresh_requested_ = false;  // trigger_refresh() since the last cycle began
  bool initial_ = true;
  int max_compression_level_allowed_ = 0;

  std::mutex thread_mutex_;  // start/stop
  std::thread refresh_thread_;
  std::atomic<bool> stop_requested_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace morv::plotting
