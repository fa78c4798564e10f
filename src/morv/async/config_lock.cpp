/*
 * Reads the configuration file under its lock without blocking the loop. Each function derives the
 * same path from root and filename, then polls for the lock with shared options. One hands back
 * just the lock, one the lock together with the parsed file, and one only the data, with retries.
 */
#include "morv/async/config_lock.hpp"

#include "morv/async/file_lock.hpp"
#include "morv/async/timeout.hpp"
#include "morv/util/log.hpp"
#include "morv/util/paths.hpp"

namespace morv::async {

namespace fs = std::filesystem;

namespace {
const Logger& config_log() {
  static const Logger log("morv.util.config");
  return log;
}

// Leaves `timeout` unset, so a waiter stays in line until it gets the lock or is cancelled.
FileLockOptions config_lock_options() {
  FileLockOptions o;
  o.warn_every = kConfigLockWarnInterval;
  return o;
}
}  // namespace

Task<Lockfile> lock_config_async(fs::path root, fs::path filename) {
  fs::path path = config_path_for_filename(root, filename);
  auto lock = co_await acquire_lockfile(path, config_lock_options(), &config_log());
  co_return lock;
}

Task<LockedConfig> lock_and_load_config_async(fs::path root, fs::path filename,
                                              bool fill_missing_services) {
  const fs::path path = config_path_for_filename(root, filename);
  // Checked before locking, so a missing file fails at once instead of after a wait.
  if (!fs::exists(path)) config_missing(path, false);
  auto lock = co_await acquire_lockfile(path, config_lock_options(), &config_log());
  // The lock is held, so no writer that takes it can be half-way; one read.
  YAML::Node config = parse_config_file(path);
  if (fill_missing_services) fill_missing_services_into(config, filename);
  // The lock travels with the data, so the caller can change and write the file before another
  // holder gets in.
  co_return LockedConfig{std::move(lock), std::move(config)};
}

Task<YAML::Node> load_config_async(fs::path root, fs::path filename,
                                   std::optional<std::string> section,
                                   bool fill_missing_services) {
  const fs::path path = config_path_for_filename(root, filename);
  if (!fs::exists(path)) config_missing(path, false);
  std::optional<YAML::Node> config;
  for (int i = 0; i < kConfigReadAttempts; ++i) {
    // Taken outside the try block, so a cancelled wait leaves the function instead of counting as
    // a failed read.
    auto lock = co_await acquire_lockfile(path, config_lock_options(), &config_log());
    try {
      config = parse_config_file(path);
    } catch (const std::exception& e) {
      config_log().error("Error loading file: {} Retrying {}", e.what(), i);
    }
    // Released before the pause, so that a writer can finish the file meanwhile.
    lock.release();
    if (config) break;
    // The pause grows with the attempt: zero units after the first failure, then one, then two.
    co_await sleep(kConfigReadRetryUnit * i);
  }
  if (!config) throw std::runtime_error("Was not able to read config file successfully");
  if (fill_missing_services) fill_missing_services_into(*config, filename);
  if (!section) co_return std::move(*config);
  YAML::Node s = (*config)[*section];
  co_return s.IsDefined() ? s : YAML::Node(YAML::NodeType::Null);
}

}  // namespace morv::async
