/*
 * Keeps the set of loaded plots in step with the plot files on disk. A background thread polls
 * needs_refresh and runs run_cycle, which lists the files, forgets those that are gone and passes
 * the rest in batches to refresh_batch; there worker threads run process_file on the paths, and
 * new plots enter plots_ when the batch is over. Callbacks report the progress. Where mutex_ (the
 * plots) nests with state_mutex_ or filename_paths_mutex_, it is taken first. The cache is loaded
 * before the thread starts and outlives a reset.
 */
#include "morv/plotting/plot_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "morv/consensus/pot_iterations.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/plotting/worker_threads.hpp"
#include "morv/pos/disk_prover.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"

namespace morv::plotting {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log("morv.plotting.plot_manager");
  return log;
}

constexpr double kBytesPerGiB = 1073741824.0;
// Uncompressed plots from this size up are checked for being complete.
constexpr int kMinCheckedK = 30;
// A plot below this share of its expected size is taken to be still copying.
constexpr double kCopyingSizeFactor = 0.98;

bool contains(const std::vector<bls::G1Element>& keys, const bls::G1Element& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// What the files of one batch share.
struct PlotManager::BatchState {
  // The keys and limits are copied once from the manager's state, so all files of the batch are
  // judged alike and the workers read them without a lock; loaded alone changes while they run and
  // has its own mutex.
  std::vector<bls::G1Element> farmer_public_keys;
  std::vector<bls::G1Element> pool_public_keys;
  std::uint32_t retry_invalid_seconds;
  int max_compression_level_allowed;
  std::mutex loaded_mutex;
  std::vector<PlotInfo> loaded;
};

// The cache gets the same factory as process_file uses, so provers rebuilt from bytes and those
// opened from files have one source.
PlotManager::PlotManager(fs::path root_path, RefreshCallback refresh_callback, std::optional<std::string> match_str,
                         bool open_no_key_filenames, PlotsRefreshParameter refresh_parameter,
                         Dependencies dependencies)
    : root_path_(std::move(root_path)),
      clock_(dependencies.clock != nullptr ? dependencies.clock : &async::system_clock()),
      prover_factory_(dependencies.prover_factory != nullptr ? *dependencies.prover_factory : disk_prover_factory()),
      batch_workers_(std::max(dependencies.batch_workers, 1u)),
      match_str_(std::move(match_str)),
      open_no_key_filenames_(open_no_key_filenames),
      cache_(fs::weakly_canonical(fs::absolute(root_path_)) / "cache" / "plot_manager_v2.dat", prover_factory_),
      refresh_parameter_(refresh_parameter),
      refresh_callback_(std::move(refresh_callback)) {}

PlotManager::~PlotManager() { stop_refreshing(); }

// Clamps the level to kMaxCompressionLevel, sets up the decompresser queue and then stores the
// level, against which process_file checks the plots it opens. The result tells what was actually
// started: with use_gpu set but no GPU brought up it is CPU.
HarvestingMode PlotManager::configure_decompresser(std::uint32_t context_count, std::uint32_t thread_count,
                                                   bool disable_cpu_affinity, int max_compression_level_allowed,
                                                   bool use_gpu, std::uint32_t gpu_index, bool enforce_gpu_index) {
  if (max_compression_level_allowed > kMaxCompressionLevel) {
    logger().error(
        "Currently only compression levels up to {} are allowed, while {} was specified.Setting "
        "max_compression_level_allowed to {}.",
        kMaxCompressionLevel, max_compression_level_allowed, kMaxCompressionLevel);
    max_compression_level_allowed = kMaxCompressionLevel;
  }
  const bool gpu = pos::decompresser_context_queue_init(context_count, thread_count, disable_cpu_affinity,
                                                        static_cast<std::uint32_t>(std::max(0, max_compression_level_allowed)),
                                                        use_gpu, gpu_index, enforce_gpu_index);
  if (use_gpu && !gpu)
    logger().error(
        "GPU harvesting failed initialization. Falling back to CPU harvesting: {} decompressers count, {} threads.",
        context_count, thread_count);
  const std::lock_guard guard(state_mutex_);
  max_compression_level_allowed_ = max_compression_level_allowed;
  return gpu ? HarvestingMode::GPU : HarvestingMode::CPU;
}

// Forgets plots, failures and known file names but not the cache, so the next cycle can rebuild
// cached plots without opening their files. The refresh time is set to now, hence that cycle waits
// a full interval unless one is requested.
void PlotManager::reset() {
  const std::lock_guard manager(mutex_);
  {
    const std::lock_guard state(state_mutex_);
    last_refresh_time_ = now();
    refresh_requested_ = false;
    initial_ = true;
    failed_to_open_filenames_.clear();
    no_key_filenames_.clear();
  }
  plots_.clear();
  const std::lock_guard filenames(filename_paths_mutex_);
  plot_filename_paths_.clear();
}

void PlotManager::set_refresh_callback(RefreshCallback callback) {
  const std::lock_guard guard(state_mutex_);
  refresh_callback_ = std::move(callback);
}

void PlotManager::set_public_keys(std::vector<bls::G1Element> farmer_public_keys,
                                  std::vector<bls::G1Element> pool_public_keys) {
  const std::lock_guard guard(state_mutex_);
  farmer_public_keys_ = std::move(farmer_public_keys);
  pool_public_keys_ = std::move(pool_public_keys);
}

bool PlotManager::public_keys_available() const {
  const std::lock_guard guard(state_mutex_);
  return !farmer_public_keys_.empty() && !pool_public_keys_.empty();
}

bool PlotManager::initial_refresh() const {
  const std::lock_guard guard(state_mutex_);
  return initial_;
}

std::size_t PlotManager::plot_count() {
  const std::lock_guard guard(mutex_);
  return plots_.size();
}

std::vector<std::string> PlotManager::get_duplicates() const {
  const std::lock_guard guard(filename_paths_mutex_);
  std::vector<std::string> out;
  for (const auto& [filename, paths] : plot_filename_paths_) {
    for (const std::string& directory : paths.duplicate_directories)
      out.push_back((fs::path(directory) / filename).string());
  }
  return out;
}

std::map<std::string, std::int64_t> PlotManager::failed_to_open_filenames() const {
  const std::lock_guard guard(state_mutex_);
  return failed_to_open_filenames_;
}

std::set<std::string> PlotManager::no_key_filenames() const {
  const std::lock_guard guard(state_mutex_);
  return no_key_filenames_;
}

PlotsRefreshParameter PlotManager::refresh_parameter() const {
  const std::lock_guard guard(state_mutex_);
  return refresh_parameter_;
}

void PlotManager::set_refresh_parameter(const PlotsRefreshParameter& parameter) {
  const std::lock_guard guard(state_mutex_);
  refresh_parameter_ = parameter;
}

int PlotManager::max_compression_level_allowed() const {
  const std::lock_guard guard(state_mutex_);
  return max_compression_level_allowed_;
}

bool PlotManager::needs_refresh() const {
  const std::lock_guard guard(state_mutex_);
  // With an interval of 120 s and the last refresh at 1000, the answer is still no at 1120 and yes
  // just after. run_cycle takes the time at its end, so the length of a cycle does not count.
  return refresh_requested_ || now() - last_refresh_time_ > refresh_parameter_.interval_seconds.value();
}

void PlotManager::trigger_refresh() {
  logger().debug("trigger_refresh");
  const std::lock_guard guard(state_mutex_);
  refresh_requested_ = true;
}

void PlotManager::start_refreshing(std::chrono::milliseconds sleep_interval) {
  const std::lock_guard guard(thread_mutex_);
  stop_requested_ = false;
  if (refresh_thread_.joinable()) return;
  // Read before the thread exists, so the first cycle already finds the entries of earlier runs.
  cache_.load();
  refresh_thread_ = std::thread([this, sleep_interval] { refresh_loop(sleep_interval); });
}

void PlotManager::stop_refreshing() {
  const std::lock_guard guard(thread_mutex_);
  {
    const std::lock_guard wake(wake_mutex_);
    // Set under wake_mutex_, because pause tests the flag under it: otherwise the notification
    // could fall between that test and the wait and be lost until the timeout.
    stop_requested_ = true;
  }
  wake_.notify_all();
  // From the refresh thread itself (a callback) the thread only learns to end.
  if (refresh_thread_.joinable() && refresh_thread_.get_id() != std::this_thread::get_id()) refresh_thread_.join();
}

// Sleeps for d and returns true, or returns false as soon as a stop is requested, at once if that
// happened before.
bool PlotManager::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(wake_mutex_);
  return !wake_.wait_for(lock, d, [this] { return stop_requested_.load(); });
}

void PlotManager::refresh_loop(std::chrono::milliseconds sleep_interval) {
  while (!stop_requested_) {
    while (!needs_refresh()) {
      if (!pause(sleep_interval)) return;
    }
    if (stop_requested_) return;
    refresh_cycle();
  }
}

// Calls a copy without holding the lock, so a callback may itself use methods that take
// state_mutex_, such as set_refresh_callback.
void PlotManager::call_back(PlotRefreshEvents event, const PlotRefreshResult& result) {
  RefreshCallback callback;
  {
    const std::lock_guard guard(state_mutex_);
    callback = refresh_callback_;
  }
  if (callback) callback(event, result);
}

// An exception in a cycle, one from a callback included, ends that cycle and resets the manager;
// the thread lives on and tries again after the interval.
void PlotManager::refresh_cycle() {
  try {
    run_cycle();
  } catch (const std::exception& e) {
    logger().error("_refresh_callback raised: {} with the traceback: ", e.what());
    reset();
  }
}

void PlotManager::run_cycle() {
  {
    // A request made from here on, while this cycle runs, gets a cycle of
    // its own: this one may have looked at the directories before the change.
    const std::lock_guard guard(state_mutex_);
    refresh_requested_ = false;
  }
  std::set<std::string> plot_paths;
  for (const auto& [directory, files] : get_plot_filenames(root_path_)) {
    for (const fs::path& file : files) plot_paths.insert(file.string());
  }

  PlotRefreshResult total;
  call_back(PlotRefreshEvents::started, PlotRefreshResult{.remaining = plot_paths.size()});

  {
    const std::lock_guard guard(state_mutex_);
    std::erase_if(failed_to_open_filenames_, [&](const auto& item) { return !plot_paths.contains(item.first); });
    std::erase_if(no_key_filenames_, [&](const std::string& path) { return !plot_paths.contains(path); });
  }

  // Plots whose loaded copy is gone are unloaded; duplicates that are gone
  // are forgotten.
  {
    const std::lock_guard guard(filename_paths_mutex_);
    for (auto it = plot_filename_paths_.begin(); it != plot_filename_paths_.end();) {
      auto& [filename, paths] = *it;
      const std::string loaded_path = (fs::path(paths.loaded_directory) / filename).string();
      // Erasing the whole entry also frees the duplicates: with x.plot loaded from /a and a copy
      // in /b, losing /a/x.plot lets /b/x.plot pass as the first copy in this same cycle.
      if (!plot_paths.contains(loaded_path)) {
        total.removed.push_back(loaded_path);
        it = plot_filename_paths_.erase(it);
        continue;
      }
      std::erase_if(paths.duplicate_directories, [&, &name = filename](const std::string& directory) {
        return !plot_paths.contains((fs::path(directory) / name).string());
      });
      ++it;
    }
  }
  // Done after filename_paths_mutex_ is released: reset takes that lock while holding mutex_, and
  // nesting them the other way round here could deadlock.
  if (!total.removed.empty()) {
    const std::lock_guard guard(mutex_);
    for (const std::string& path : total.removed) plots_.erase(path);
  }

  const PlotsRefreshParameter parameter = refresh_parameter();
  const std::size_t batch_size = parameter.batch_size.value();
  // A size of 0 would never move begin forward.
  if (batch_size == 0) throw ValueError("plots_refresh_parameter.batch_size must be at least 1");
  const std::vector<std::string> paths(plot_paths.begin(), plot_paths.end());
  // With 700 paths and a batch size of 300 the batches hold 300, 300 and 100, leaving 400, 100 and
  // 0 remaining. Without paths there is no batch, only the started and done events.
  for (std::size_t begin = 0; begin < paths.size(); begin += batch_size) {
    const std::size_t end = std::min(paths.size(), begin + batch_size);
    PlotRefreshResult batch = refresh_batch({paths.begin() + begin, paths.begin() + end});
    if (stop_requested_) {
      logger().debug("refresh_plots: Aborted");
      break;
    }
    batch.remaining = paths.size() - end;
    total.loaded.insert(total.loaded.end(), batch.loaded.begin(), batch.loaded.end());
    total.processed += batch.processed;
    total.duration += batch.duration;
    call_back(PlotRefreshEvents::batch_processed, batch);
    if (batch.remaining == 0) break;
    pause(std::chrono::milliseconds(parameter.batch_sleep_milliseconds.value()));
  }
  if (!stop_requested_) call_back(PlotRefreshEvents::done, total);

  {
    const std::lock_guard guard(state_mutex_);
    initial_ = false;
  }

  // Cache clean-up: entries of unloaded plots unused for a week go; loaded
  // plots count as used now.
  std::set<std::string> loaded;
  {
    const std::lock_guard guard(mutex_);
    for (const auto& [path, plot] : plots_) loaded.insert(path);
  }
  const double t = now();
  std::vector<std::string> expired;
  // items returns a copy, so the entries may change during the walk. Loaded plots are bumped here
  // because process_file returns them before it reaches the cache.
  for (const auto& [path, entry] : cache_.items()) {
    if (loaded.contains(path))
      cache_.bump_last_use(path, t);
    else if (entry.expired(cache_.expiry_seconds(), t))
      expired.push_back(path);
  }
  cache_.remove(expired);
  // Bumping alone does not mark the cache changed, so new use times reach the file only along with
  // an added or removed entry.
  if (cache_.changed()) cache_.save();

  const std::lock_guard guard(state_mutex_);
  last_refresh_time_ = now();
}

PlotRefreshResult PlotManager::refresh_batch(const std::vector<std::string>& plot_paths) {
  const auto start = clock_->steady_now();
  PlotRefreshResult result;
  result.processed = plot_paths.size();
  if (match_str_)
    logger().info("Only loading plots that contain \"{}\" in the file or directory name", *match_str_);

  BatchState batch;
  {
    const std::lock_guard guard(state_mutex_);
    batch.farmer_public_keys = farmer_public_keys_;
    batch.pool_public_keys = pool_public_keys_;
    batch.retry_invalid_seconds = refresh_parameter_.retry_invalid_seconds.value();
    batch.max_compression_level_allowed = max_compression_level_allowed_;
  }

  // Held for the whole batch, so plot_count and other users of the plots wait until it is over; a
  // smaller batch size shortens that wait.
  const std::lock_guard manager(mutex_);
  // Each worker writes only the slot of its own index, which needs no lock; plots_ is changed
  // after the workers are done.
  std::vector<std::optional<PlotInfo>> found(plot_paths.size());
  run_on_threads(plot_paths.size(), batch_workers_,
                 [&](std::size_t i) { found[i] = process_file(plot_paths[i], batch); });
  for (std::optional<PlotInfo>& plot : found) {
    if (plot) plots_.insert_or_assign(plot->prover->get_filename(), std::move(*plot));
  }
  result.loaded = std::move(batch.loaded);
  result.duration = std::chrono::duration<double>(clock_->steady_now() - start).count();
  return result;
}

// Returns the plot for a path, or nothing when it is filtered out, a duplicate, gone or failed.
// The tests that need no file access come first, then the file's status and the cache, and the
// file is opened only on a cache miss. Runs on several workers at once under the mutex_ held by
// refresh_batch.
std::optional<PlotInfo> PlotManager::process_file(const std::string& file_path, BatchState& batch) {
  if (stop_requested_) return std::nullopt;
  if (match_str_ && file_path.find(*match_str_) == std::string::npos) return std::nullopt;
  {
    const std::lock_guard guard(state_mutex_);
    const auto failed = failed_to_open_filenames_.find(file_path);
    // A failed file is left alone for a while: with a failure at 1000 and a retry time of 1200 s
    // it is skipped until 2200.
    if (failed != failed_to_open_filenames_.end() &&
        now() - static_cast<double>(failed->second) < batch.retry_invalid_seconds)
      return std::nullopt;
  }
  // Workers only read the plots while the batch holds the manager lock.
  if (const auto loaded = plots_.find(file_path); loaded != plots_.end()) return loaded->second;

  const fs::path path(file_path);
  const std::string filename = path.filename().string();
  {
    const std::lock_guard guard(filename_paths_mutex_);
    const auto known = plot_filename_paths_.find(filename);
    if (known != plot_filename_paths_.end() &&
        known->second.duplicate_directories.contains(path.parent_path().string())) {
      logger().debug("Skip duplicated plot {}", file_path);
      return std::nullopt;
    }
  }

  try {
    struct ::stat status {};
    if (::stat(file_path.c_str(), &status) != 0) {
      // The file went away after the listing; that is no failure, and the next cycle drops the
      // path. Other errors go to the catch below and start the retry wait.
      if (errno == ENOENT) return std::nullopt;
      throw std::system_error(errno, std::generic_category(), "cannot read the status of " + file_path);
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    const double time_modified =
        static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;

    // A hit skips the opening and the two checks below, as process_file stores an entry only after
    // both have passed.
    std::optional<CacheEntry> entry = cache_.get(file_path);
    const bool cache_hit = entry.has_value();
    if (!cache_hit) {
      ProverPtr prover = prover_factory_.open(file_path);
      logger().debug("process_file {}", file_path);
      const int k = prover->get_size();
      const int level = prover->get_compresion_level();
      if (k >= kMinCheckedK && level == 0) {
        const double expected_size =
            static_cast<double>(expected_plot_size(uint8(k)).value()) * UI_ACTUAL_SPACE_CONSTANT_FACTOR;
        // If 100 GiB are expected, anything below 98 GiB is put off. The return leaves neither a
        // cache entry nor a failure, so the next cycle looks again and can take the plot once the
        // copy is complete.
        if (static_cast<double>(file_size) < expected_size * kCopyingSizeFactor) {
          logger().warning(
              "Not farming plot {}. Size is {} GiB, but expected at least: {} GiB. We assume the file is being "
              "copied.",
              file_path, static_cast<double>(file_size) / kBytesPerGiB, expected_size / kBytesPerGiB);
          return std::nullopt;
        }
      }
      if (level > batch.max_compression_level_allowed) {
        logger().warning("Not farming plot {}. Plot compression level: {}, max compression level allowed: {}.",
                         file_path, level, batch.max_compression_level_allowed);
        return std::nullopt;
      }
      entry = CacheEntry::from_disk_prover(std::move(prover), now());
      // Cached before the key checks, so a plot with unlisted keys need not be opened again if its
      // key is added while the entry lasts.
      cache_.update(file_path, *entry);
    }

    bool keys_found = true;
    if (!contains(batch.farmer_public_keys, entry->farmer_public_key)) {
      logger().warning("Plot {} has a farmer public key that is not in the farmer's pk list.", file_path);
      keys_found = false;
      {
        const std::lock_guard guard(state_mutex_);
        no_key_filenames_.insert(file_path);
      }
      // With open_no_key_filenames_ set the plot is loaded all the same but stays listed in
      // no_key_filenames_.
      if (!open_no_key_filenames_) return std::nullopt;
    }
    if (entry->pool_public_key && !contains(batch.pool_public_keys, *entry->pool_public_key)) {
      logger().warning("Plot {} has a pool public key that is not in the farmer's pool pk list.", file_path);
      keys_found = false;
      {
        const std::lock_guard guard(state_mutex_);
        no_key_filenames_.insert(file_path);
      }
      if (!open_no_key_filenames_) return std::nullopt;
    }
    if (keys_found) {
      const std::lock_guard guard(state_mutex_);
      no_key_filenames_.erase(file_path);
    }

    const std::string directory = fs::path(entry->prover->get_filename()).parent_path().string();
    {
      const std::lock_guard guard(filename_paths_mutex_);
      // Look-up and entry happen under one lock, so when two workers hold copies of one plot
      // exactly one gets in and the other becomes the duplicate; which one depends on timing.
      const auto [known, inserted] = plot_filename_paths_.try_emplace(filename, FilenamePaths{directory, {}});
      if (!inserted) {
        known->second.duplicate_directories.insert(directory);
        std::vector<std::string> directories = {known->second.loaded_directory};
        directories.insert(directories.end(), known->second.duplicate_directories.begin(),
                           known->second.duplicate_directories.end());
        logger().warning("Have multiple copies of the plot {} in [{}].", filename, fmt::join(directories, ", "));
        return std::nullopt;
      }
    }

    PlotInfo info{entry->prover, entry->pool_public_key, entry->pool_contract_puzzle_hash, entry->plot_public_key,
                  file_size, time_modified};
    cache_.bump_last_use(file_path, now());
    {
      const std::lock_guard guard(batch.loaded_mutex);
      batch.loaded.push_back(info);
    }
    {
      const std::lock_guard guard(state_mutex_);
      failed_to_open_filenames_.erase(file_path);
    }
    logger().debug("Found plot {} of size {}, cache_hit: {}", file_path, entry->prover->get_size(), cache_hit);
    return info;
  } catch (const std::exception& e) {
    logger().error("Failed to open file {}. {}", file_path, e.what());
    const std::lock_guard guard(state_mutex_);
    // Whole seconds are kept, rounded down, so the retry may come up to a second early. The error
    // stays with this file; the other files of the batch go on.
    failed_to_open_filenames_[file_path] = static_cast<std::int64_t>(std::floor(now()));
    return std::nullopt;
  }
}

}  // namespace morv::plotting
