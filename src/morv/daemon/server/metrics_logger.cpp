/*
 * Writes figures about the machine to the "beta" log: fixed facts once at the start, then
 * processor, memory and network figures at a configured interval, and disk and port figures at
 * every tenth. The numbers come from Linux's /proc files and a few system calls. `start_logging`
 * spawns one task running `run_logger`, which counts ticks and calls the `State` methods;
 * `stop_logging` raises the flag in `State` and waits for the task to see it. `State` is shared by
 * the object and its task and also holds the last processor sample, from which the next load
 * figures are worked out.
 */
#include "morv/daemon/server/metrics_logger.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morv/async/timeout.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log.hpp"
#include "morv/util/paths.hpp"

namespace morv::daemon {
namespace fs = std::filesystem;
namespace {

const Logger& beta_log() {
  static const Logger logger("beta");
  return logger;
}

// The disk and port figures come every this many intervals.
constexpr int kDiskEveryIntervals = 10;

// Throws when the file cannot be opened. Callers that can do without the file catch this; for the
// others it ends the current round of figures.
std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// Splits at runs of blanks and tabs, so column padding produces no empty words and indexes match
// the columns of the /proc files.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

// A whole of zero gives 0 instead of a division by zero, as on a machine without swap or when no
// ticks passed between two samples. For example, 30 of 120 gives 25.0.
double percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

// The jiffies of one processor line of /proc/stat (user, nice, system,
// idle, iowait, irq, softirq, steal).
struct CpuTimes {
  std::string name;
  std::vector<unsigned long long> ticks;
  // Stops after eight columns because Linux already counts the guest times that follow within user
  // and nice; adding them would count them twice. Shorter lines are summed as far as they go.
  unsigned long long total() const {
    unsigned long long t = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(ticks.size(), 8); ++i) t += ticks[i];
    return t;
  }
  // Waiting for input or output counts as idle, so a processor that is only waiting for a disk
  // does not show up as busy.
  unsigned long long idle() const { return (ticks.size() > 3 ? ticks[3] : 0) + (ticks.size() > 4 ? ticks[4] : 0); }
};

std::vector<CpuTimes> per_cpu_times() {
  std::vector<CpuTimes> cpus;
  for (const auto& line : read_lines("/proc/stat")) {
    auto w = words(line);
    // Keeps "cpu0", "cpu1" and so on; the plain "cpu" line is the sum over all processors and
    // would appear as one more processor.
    if (w.empty() || !w[0].starts_with("cpu") || w[0] == "cpu") continue;
    CpuTimes t{w[0], {}};
    for (std::size_t i = 1; i < w.size(); ++i) t.ticks.push_back(std::stoull(w[i]));
    cpus.push_back(std::move(t));
  }
  return cpus;
}

// Maps each name without its colon to its number: "MemFree: 2048 kB" becomes "MemFree" with 2048.
// Values stay in KiB, and callers multiply by 1024.
std::map<std::string, unsigned long long> meminfo() {
  std::map<std::string, unsigned long long> kib;
  for (const auto& line : read_lines("/proc/meminfo")) {
    auto w = words(line);
    if (w.size() >= 2 && w[0].ends_with(':')) kib[w[0].substr(0, w[0].size() - 1)] = std::stoull(w[1]);
  }
  return kib;
}

// Free is what ordinary users may still take, while used is measured against all free blocks,
// including those reserved for root. Used and free can thus add up to less than the total, and the
// percentage is taken of their sum. With a total of 100, 10 free and 5 of them available, used is
// 90 and the result is 90 / 95, or 94.7.
std::string disk_usage(const fs::path& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) throw std::runtime_error("cannot stat " + path.string());
  const double total = static_cast<double>(s.f_blocks) * s.f_frsize;
  const double free = static_cast<double>(s.f_bavail) * s.f_frsize;
  const double used = total - static_cast<double>(s.f_bfree) * s.f_frsize;
  return fmt::format("total={:.0f}, used={:.0f}, free={:.0f}, percent={:.1f}", total, used, free,
                     percent(used, used + free));
}

// Whether something accepts TCP connections at the loopback address.
bool port_open(int family, const char* address, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A machine without this address family gets no socket, and the port is then reported as closed.
  if (fd < 0) return false;
  bool open = false;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return open;
}

// The first match is enough, since it is one name for the whole machine. Without such a line, or
// when the file cannot be read, the result is empty and `start_logging` carries on. The offset of
// 2 skips the colon and the blank behind it.
std::string processor_name() {
  try {
    for (const auto& line : read_lines("/proc/cpuinfo"))
      if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  } catch (const std::exception&) {
  }
  return "";
}

// A section of the configuration; a null node when it has none.
YAML::Node section(const YAML::Node& config, const char* key) {
  // Anything but a map, a null node included, also gives a null node. That allows nested calls
  // such as the one for the plot directories, where the outer section may be absent.
  if (!config.IsMap()) return YAML::Node();
  const YAML::Node s = config[key];
  return s.IsDefined() ? s : YAML::Node();
}

}  // namespace

// "path" is read only once "enabled" is true, so a configuration with beta mode off does not need
// one.
std::optional<fs::path> beta_root(const fs::path& root, const YAML::Node& config) {
  const YAML::Node beta = section(config, "beta");
  if (!config_get<bool>(beta, "enabled", false)) return std::nullopt;
  return path_from_root(root, config_require<std::string>(beta, "path"));
}

// A value out of range is moved to the nearest limit and not refused. `run_logger` takes
// remainders by the result, so the lower limit has to stay above zero.
int metrics_log_interval(const YAML::Node& config) {
  const YAML::Node beta = section(config, "beta");
  const int interval = config_get<int>(beta, "metrics_log_interval", kMetricsLogIntervalDefault);
  return std::clamp(interval, kMetricsLogIntervalMin, kMetricsLogIntervalMax);
}

// The task holds its own share of this, so the flag and the sample stay alive while it runs even
// if the logger object is gone. `stop` is a plain bool without any locking, so it must be set and
// read on the same thread.
struct BetaMetricsLogger::State {
  bool stop = false;
  std::vector<CpuTimes> last_cpu;

  // Load is the busy share of the ticks since the previous call. If the total rose from 1000 to
  // 1200 and idle from 700 to 850, 50 of 200 ticks were busy, which gives 25.0. The first call has
  // no earlier sample and shows the average since boot. The times logged beside it are running
  // totals, not differences.
  void log_cpu() {
    auto now = per_cpu_times();
    std::vector<std::string> percents, times;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (std::size_t i = 0; i < now.size(); ++i) {
      const CpuTimes& n = now[i];
      // Position and name must both match. When a processor goes offline, those behind it move up
      // one place; a processor without its own earlier sample falls back to the average since
      // boot, so counters of two processors are not mixed.
      const CpuTimes* before = i < last_cpu.size() && last_cpu[i].name == n.name ? &last_cpu[i] : nullptr;
      const double total = static_cast<double>(n.total() - (before ? before->total() : 0));
      const double idle = static_cast<double>(n.idle() - (before ? before->idle() : 0));
      percents.push_back(fmt::format("{:.1f}", percent(total - idle, total)));
      // Turns ticks into seconds: 250 ticks at 100 per second are 2.50. Columns that the line
      // lacks show as 0.
      auto sec = [&](std::size_t k) { return k < n.ticks.size() ? static_cast<double>(n.ticks[k]) / hz : 0.0; };
      times.push_back(fmt::format("(user={:.2f}, nice={:.2f}, system={:.2f}, idle={:.2f}, iowait={:.2f})", sec(0),
                                  sec(1), sec(2), sec(3), sec(4)));
    }
    // Must follow the loop, whose `before` pointers lead into the old sample. Coming ahead of the
    // load average, it also keeps the new sample when that step throws.
    last_cpu = std::move(now);
    std::vector<std::string> freqs;
    // Not every processor type lists a frequency, so an empty list is normal, and a failed read
    // does not cost the rest of the CPU line.
    try {
      for (const auto& line : read_lines("/proc/cpuinfo"))
        if (line.starts_with("cpu MHz")) freqs.push_back(line.substr(line.find(':') + 2));
    } catch (const std::exception&) {
    }
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) throw std::runtime_error("no load average");
    beta_log().log(LogLevel::DEBUG, fmt::format("CPU - percent: [{}], times: [{}], freqs MHz: [{}], load_avg: ({:.2f}, {:.2f}, {:.2f})",
                                 fmt::join(percents, ", "), fmt::join(times, ", "), fmt::join(freqs, ", "), load[0],
                                 load[1], load[2]));
  }

  // Used means total minus available, not total minus free, so cache that the kernel can give back
  // does not count as used: 16000 in total with 12000 available gives 4000 used, or 25.0 percent.
  // A name absent from the map reads as 0.
  static void log_memory() {
    auto m = meminfo();
    const double total = static_cast<double>(m["MemTotal"]) * 1024;
    const double available = static_cast<double>(m["MemAvailable"]) * 1024;
    const double free = static_cast<double>(m["MemFree"]) * 1024;
    const double swap_total = static_cast<double>(m["SwapTotal"]) * 1024;
    const double swap_free = static_cast<double>(m["SwapFree"]) * 1024;
    beta_log().log(LogLevel::DEBUG, fmt::format(
        "MEMORY - virtual memory: total={:.0f}, available={:.0f}, percent={:.1f}, used={:.0f}, free={:.0f}, swap: "
        "total={:.0f}, used={:.0f}, free={:.0f}, percent={:.1f}",
        total, available, percent(total - available, total), total - available, free, swap_total,
        swap_total - swap_free, swap_free, percent(swap_total - swap_free, swap_total)));
  }

  // Adds up the interfaces, loopback included, into running totals; a rate has to be worked out
  // from two log lines.
  static void log_network() {
    unsigned long long c[8] = {0};  // bytes and packets received and sent, errors and drops both ways
    const auto lines = read_lines("/proc/net/dev");
    // The first two lines are column headings.
    for (std::size_t i = 2; i < lines.size(); ++i) {
      std::string line = lines[i];
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Split only behind the colon, since the first counter may follow it without a blank. Eight
      // receive columns come first, so the send columns start at index 8.
      auto w = words(line.substr(colon + 1));
      if (w.size() < 16) continue;
      c[0] += std::stoull(w[0]);   // bytes received
      c[1] += std::stoull(w[1]);   // packets received
      c[2] += std::stoull(w[2]);   // receive errors
      c[3] += std::stoull(w[3]);   // receive drops
      c[4] += std::stoull(w[8]);   // bytes sent
      c[5] += std::stoull(w[9]);   // packets sent
      c[6] += std::stoull(w[10]);  // send errors
      c[7] += std::stoull(w[11]);  // send drops
    }
    beta_log().log(LogLevel::DEBUG, fmt::format(
        "NETWORK: io counters: bytes_sent={}, bytes_recv={}, packets_sent={}, packets_recv={}, errin={}, errout={}, "
        "dropin={}, dropout={}",
        c[4], c[0], c[5], c[1], c[2], c[6], c[3], c[7]));
  }

  // The mount list is limited to sources under /dev/, which leaves out proc, tmpfs and the like.
  // The configured plot directories come next, then the root directory and the counters of the
  // block devices.
  static void log_disks(const fs::path& root, const YAML::Node& config) {
    std::vector<std::string> partitions;
    for (const auto& line : read_lines("/proc/mounts")) {
      auto w = words(line);
      if (w.size() >= 4 && w[0].starts_with("/dev/"))
        partitions.push_back(fmt::format("(device={}, mountpoint={}, fstype={}, opts={})", w[0], w[1], w[2], w[3]));
    }
    beta_log().log(LogLevel::DEBUG, fmt::format("DISK partitions: [{}]", fmt::join(partitions, ", ")));
    const YAML::Node dirs = section(section(config, "harvester"), "plot_directories");
    if (dirs.IsSequence()) {
      for (const auto& d : dirs) {
        const std::string dir = d.as<std::string>();
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as not found and does not
        // throw. A failure in `disk_usage` does throw, which ends this method and skips the port
        // test of the same round.
        if (!fs::exists(dir, ec)) {
          beta_log().log(LogLevel::DEBUG, fmt::format("DISK - usage {}: Directory not found", dir));
        } else {
          beta_log().log(LogLevel::DEBUG, fmt::format("DISK - usage {}: {}", dir, disk_usage(dir)));
        }
      }
    }
    beta_log().log(LogLevel::DEBUG, fmt::format("DISK - usage root: {}", disk_usage(root)));
    std::vector<std::string> counters;
    for (const auto& line : read_lines("/proc/diskstats")) {
      auto w = words(line);
      // Major number, minor number and device name come first, so counters start at index 3. For
      // example, 2048 sectors read are logged as 1048576 bytes.
      if (w.size() < 14) continue;
      // Sectors are 512 bytes whatever the device's own size.
      counters.push_back(fmt::format(
          "{}: (read_count={}, write_count={}, read_bytes={}, write_bytes={}, read_time={}, write_time={})", w[2],
          w[3], w[7], std::stoull(w[5]) * 512, std::stoull(w[9]) * 512, w[6], w[10]));
    }
    beta_log().log(LogLevel::DEBUG, fmt::format("DISK - io counters: [{}]", fmt::join(counters, ", ")));
  }

  // Takes the port from the settings of the selected network. IPv4 and IPv6 are tried separately
  // because a listener may be bound to only one of them.
  static void log_ports(const YAML::Node& config) {
    const std::string network = config_require<std::string>(config, "selected_network");
    const auto port = traverse_dict(config, "network_overrides:config:" + network + ":default_full_node_port")
                          .as<std::uint16_t>();
    beta_log().log(LogLevel::DEBUG, fmt::format("full node port IPv4 [{}]: {}", port,
                                 port_open(AF_INET, "127.0.0.1", port) ? "open" : "closed"));
    beta_log().log(LogLevel::DEBUG,
        fmt::format("full node port IPv6 [{}]: {}", port, port_open(AF_INET6, "::1", port) ? "open" : "closed"));
  }
};

namespace {

// The parameters are taken by value because the coroutine outlives the call that starts it, and
// references could dangle after the first suspension.
async::Task<void> run_logger(std::shared_ptr<BetaMetricsLogger::State> state, fs::path root,
                             MetricsLoggerOptions options) {
  // Read once, outside the try block: later edits to the file have no effect until logging is
  // started again, and an exception here ends the task instead of being retried.
  const YAML::Node config = load_config(root, kConfigFileName, std::nullopt, false);
  const int interval = metrics_log_interval(config);
  // Counting from 1 puts the first report after a full interval and not right at the start. With
  // an interval of 60, ticks 60, 120 and so on log the frequent figures, and tick 600 adds disks
  // and ports.
  for (long tick = 1; !state->stop; ++tick) {
    bool failed = false;
    try {
      if (tick % interval == 0) {
        state->log_cpu();
        BetaMetricsLogger::State::log_memory();
        BetaMetricsLogger::State::log_network();
      }
      if (tick % (interval * kDiskEveryIntervals) == 0) {
        BetaMetricsLogger::State::log_disks(root, config);
        BetaMetricsLogger::State::log_ports(config);
      }
    } catch (const std::exception& e) {
      beta_log().log(LogLevel::WARNING, fmt::format("BetaMetricsLogger run failed: {}", e.what()));
      // C++ does not allow co_await inside a catch handler, so the failure is noted here and the
      // longer pause is taken after it.
      failed = true;
    }
    if (failed) co_await async::sleep(options.failure_pause);
    co_await async::sleep(options.tick);
  }
  beta_log().debug("done");
}

}  // namespace

BetaMetricsLogger::BetaMetricsLogger(async::Executor ex, fs::path root, MetricsLoggerOptions options)
    : ex_(std::move(ex)), root_(std::move(root)), options_(options) {}

// Cancels without waiting, as a destructor cannot suspend. Call `stop_logging` first when a round
// in progress should be finished.
BetaMetricsLogger::~BetaMetricsLogger() {
  if (task_) task_->cancel();
}

void BetaMetricsLogger::start_logging() {
  beta_log().debug("start_logging");
  struct utsname u {};
  ::uname(&u);
  // This is the pointer width the program was built with, 8 bytes giving 64; the machine's own
  // type follows further down.
  beta_log().log(LogLevel::DEBUG, fmt::format("architecture: {}bit ELF", sizeof(void*) * 8));
  beta_log().log(LogLevel::DEBUG, fmt::format("processor: {}", processor_name()));
  beta_log().log(LogLevel::DEBUG, fmt::format("cpu count: {}", ::sysconf(_SC_NPROCESSORS_ONLN)));
  beta_log().log(LogLevel::DEBUG, fmt::format("machine: {}", u.machine));
  beta_log().log(LogLevel::DEBUG, fmt::format("platform: {}-{}-{}", u.sysname, u.release, u.machine));
  // One task at a time: starting again is possible only after `stop_logging` has finished. The new
  // `State` carries no old processor sample over.
  if (task_) throw std::logic_error("Already started");
  state_ = std::make_shared<State>();
  task_ = async::spawn_logged(ex_, "beta metrics", run_logger(state_, root_, options_));
}

async::Task<void> BetaMetricsLogger::stop_logging() {
  beta_log().debug("stop_logging");
  if (!task_) throw std::logic_error("Not yet started");
  // Asks the task to end instead of cancelling it, so a round that has begun is logged in full.
  // The flag is looked at once per loop, so the wait can last a tick, and the failure pause on top
  // after an error.
  state_->stop = true;
  async::TaskHandle task = *task_;
  co_await task.wait();
  // Cleared only after the task has ended, so `start_logging` keeps refusing during the wait and
  // two tasks cannot overlap.
  task_.reset();
  state_.reset();
}

}  // namespace morv::daemon
