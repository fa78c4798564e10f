#pragma once
// BetaMetricsLogger: in beta mode the daemon writes host metrics at debug
// level to the logger "beta" (the beta log): a description of the machine at
// start, then processor, memory and network figures every interval and disk
// and port figures every ten intervals. Line forms: docs/daemon.md.
//
// Loop-only; the figures are short blocking reads of /proc, statvfs and a
// loopback connect, made on the loop.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"

namespace morv::daemon {

inline constexpr int kMetricsLogIntervalDefault = 5;
inline constexpr int kMetricsLogIntervalMin = 1;
inline constexpr int kMetricsLogIntervalMax = 30;

// `beta.metrics_log_interval` of a configuration, limited to 1 to 30 (the
// default when absent).
int metrics_log_interval(const YAML::Node& config);
// The beta root (`beta.path` below `root`) when `beta.enabled`, else nothing.
std::optional<std::filesystem::path> beta_root(const std::filesystem::path& root, const YAML::Node& config);

struct MetricsLoggerOptions {
  // One tick; the intervals count ticks.
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  // Added to the tick after a failed one.
  std::chrono::steady_clock::duration failure_pause = std::chrono::seconds(10);
};

class BetaMetricsLogger {
 public:
  BetaMetricsLogger(async::Executor ex, std::filesystem::path root, MetricsLoggerOptions options = {});
  ~BetaMetricsLogger();
  BetaMetricsLogger(const BetaMetricsLogger&) = delete;
  BetaMetricsLogger& operator=(const BetaMetricsLogger&) = delete;

  // Logs the machine and starts the task (it reads the root's configuration
  // once). Throws std::logic_error "Already started" when it runs.
  void start_logging();
  // Ends the task (within about a tick). Throws std::logic_error "Not yet
  // started" when none runs.
  async::Task<void> stop_logging();

  struct State;

 private:
  async::Executor ex_;
  std::filesystem::path root_;
  MetricsLoggerOptions options_;
  std::shared_ptr<State> state_;
  std::optional<async::TaskHandle> task_;
};

}  // namespace morv::daemon
