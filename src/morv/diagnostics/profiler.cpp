/*
 * Samples the process's CPU use into numbered slot files, logs heap statistics, and turns saved
 * slots into a text timeline. profile_task keeps a CpuProfiler in its coroutine frame, so ending
 * the task also stops the writer thread. That thread drains the sampler's ring into a map of raw
 * address stacks, and at the end of each slot turns them into function names and writes one file.
 * cpu_timeline later reads those files back in number order. The memory profiler shares nothing
 * with this and does its work on the event loop itself.
 */
#include "morv/diagnostics/profiler.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "morv/async/timeout.hpp"
#include "morv/diagnostics/symbolizer.hpp"
#include "morv/util/files.hpp"
#include "morv/util/log.hpp"

namespace morv::diagnostics {

namespace fs = std::filesystem;

namespace {

// Below this much waiting the loop counts as fully busy.
constexpr double kMinWaitSeconds = 0.000001;
// The bar is 50 columns for 100 percent.
constexpr int kBarColumns = 50;

// The writer drains the sampler this often, so that a ring of
// kSampleRingCells cells holds what arrives in between.
constexpr std::chrono::milliseconds kDrainInterval{100};

// An unreadable clock counts as 0; run() clamps the difference of two readings, so a failure at
// the end of a slot gives 0 CPU seconds instead of a negative time that cannot be encoded.
double clock_seconds(clockid_t clock) {
  struct timespec ts;
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Raw stacks of one slot, by their addresses.
using RawStacks = std::map<std::vector<void*>, std::uint64_t>;

CpuSlot symbolise(const RawStacks& raw, Symbolizer& symbols) {
  CpuSlot slot;
  std::map<std::string, std::uint32_t, std::less<>> index;
  std::map<std::vector<std::uint32_t>, std::uint64_t> merged;  // several addresses, one function
  for (const auto& [pcs, count] : raw) {
    std::vector<std::uint32_t> frames;
    for (std::size_t i = 0; i < pcs.size(); ++i) {
      // Frame 0 is the interrupted instruction and the others are return addresses, which point
      // just after a call and so may already lie outside the calling function; the flag tells the
      // symbolizer which kind it gets.
      std::string name = slot_function_name(symbols.name_of(pcs[i], i > 0));
      // The size is read before the push, so a new name gets the position it is about to take. The
      // map copies the name, which leaves it free to be moved into the list.
      auto [it, added] = index.try_emplace(name, static_cast<std::uint32_t>(slot.functions.size()));
      if (added) slot.functions.push_back(std::move(name));
      frames.push_back(it->second);
    }
    // Two samples at different addresses of the same functions become equal here: counts of 3 and
    // 4 end as one stack with 7.
    merged[frames] += count;
  }
  // The encoder refuses a count above kMaxSlotCount, so a larger one is capped rather than losing
  // the slot.
  for (auto& [frames, count] : merged) slot.stacks.push_back({std::min(count, kMaxSlotCount), frames});
  return slot;
}

// Owns the stack sampler and the thread that turns its samples into slot
// files; stopping (destruction) waits for that thread and drops the slot in
// progress.
class CpuProfiler {
 public:
  CpuProfiler(fs::path dir, clockid_t loop_clock, std::chrono::steady_clock::duration slot,
              std::chrono::microseconds period, const Logger& log)
      : dir_(std::move(dir)), loop_clock_(loop_clock), slot_(slot), log_(log), sampler_(period) {
    // Started in the body, so when the sampler's constructor throws there is no thread to join.
    thread_ = std::thread([this] { run(); });
  }
  ~CpuProfiler() {
    {
      // Setting the flag under the mutex keeps the writer from missing the wake-up between testing
      // it and going to sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // The writer uses the sampler and the other members, so it must have returned before they are
    // destroyed. This can block the caller while a slot is being written.
    thread_.join();
  }
  CpuProfiler(const CpuProfiler&) = delete;
  CpuProfiler& operator=(const CpuProfiler&) = delete;

 private:
  // False when told to stop.
  bool wait_until(std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, t, [this] { return stop_; });
  }

  void run() {
    // The writer's own work is not what is being profiled.
    sigset_t prof;
    sigemptyset(&prof);
    // The timer signals the process, not one thread, so the kernel hands the signal to a thread
    // that does not block it. CPU time spent here still advances the clock behind the timer.
    sigaddset(&prof, SIGPROF);
    ::pthread_sigmask(SIG_BLOCK, &prof, nullptr);
    Symbolizer symbols;
    std::uint64_t dropped_before = 0;
    auto start = std::chrono::steady_clock::now();
    for (int counter = 0;; ++counter) {
      const double cpu_start = clock_seconds(loop_clock_);
      const auto end = start + slot_;
      RawStacks raw;
      // The span points into drain()'s own buffer, which the next sample overwrites, so the
      // addresses are copied into the key.
      auto take = [&raw](std::span<void* const> pcs) { ++raw[std::vector<void*>(pcs.begin(), pcs.end())]; };
      for (;;) {
        // The last wait is cut to the slot's end, and min() then returns that very value, so the
        // equality test below is exact.
        const auto next = std::min(end, std::chrono::steady_clock::now() + kDrainInterval);
        if (!wait_until(next)) return;
        sampler_.drain(take);
        if (next == end) break;
      }
      try {
        CpuSlot slot = symbolise(raw, symbols);
        slot.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        slot.cpu_seconds = std::max(0.0, clock_seconds(loop_clock_) - cpu_start);
        slot.period_us = static_cast<std::uint64_t>(sampler_.period().count());
        const std::uint64_t dropped = sampler_.dropped();
        // The sampler's count is a running total: 120 after one slot and 150 after the next means
        // 30 lost in the second.
        slot.dropped = std::min(dropped - dropped_before, kMaxSlotCount);
        dropped_before = dropped;
        log_.debug("saving profile {:05d}", counter);
        write_file_atomic(dir_ / slot_file_name(counter), encode_cpu_slot(slot), 0644);
      } catch (const std::exception& e) {
        // A slot that cannot be saved still uses up its number, so later numbers keep their place
        // in time.
        log_.error("cannot save profile {:05d}: {}", counter, e.what());
      }
      // Counting from the planned end, not from now, keeps the time spent writing from adding up
      // as drift.
      start = end;
    }
  }

  const fs::path dir_;
  const clockid_t loop_clock_;
  const std::chrono::steady_clock::duration slot_;
  const Logger& log_;
  StackSampler sampler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

// The bounds are exclusive and tested from the top: exactly 90 takes the second colour, and 10 to
// 60 takes none. The reset after the bar in cpu_timeline_line ends the colour.
std::string_view colour_for(double percent) {
  if (percent > 90) return "\x1b[91m";
  if (percent > 80) return "\x1b[95m";
  if (percent > 70) return "\x1b[93m";
  if (percent > 60) return "\x1b[1m";
  if (percent < 10) return "\x1b[32m";
  return "";
}

std::string local_time_for_dir() {
  time_t now = ::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &t);
  return std::string(buf, n);
}

}  // namespace

std::string cpu_timeline_line(int index, const CpuSlot& slot) {
  const double total = slot.wall_seconds;
  const double wait = std::max(0.0, slot.wall_seconds - slot.cpu_seconds);
  double percent = (wait < kMinWaitSeconds || total <= 0) ? 100.0 : 100.0 * (total - wait) / total;
  // The percent loses its fraction before it is halved. With 2.0 s wall and 0.5 s CPU the wait is
  // 1.5 s, so 25 percent gives 12 filled columns and 38 blank ones.
  const int filled = std::clamp(static_cast<int>(percent) / 2, 0, kBarColumns);
  return fmt::format("{:05d}: {}{:3.0f}% CPU \x1b[47m{}\x1b[0m{}|", index, colour_for(percent),
                     percent, std::string(static_cast<std::size_t>(filled), ' '),
                     std::string(static_cast<std::size_t>(kBarColumns - filled), ' '));
}

// The exception is the normal way out: even a complete directory ends with the error for the first
// number that has no file.
std::string cpu_timeline(const fs::path& profile_dir) {
  std::string out;
  for (int i = 0;; ++i) {
    try {
      const CpuSlot slot = read_cpu_slot(profile_dir / slot_file_name(i));
      out += cpu_timeline_line(i, slot);
      out += '\n';
    } catch (const std::exception& e) {
      out += e.what();
      out += '\n';
      return out;
    }
  }
}

async::Task<void> profile_task(fs::path root, std::string label, const Logger& log,
                               std::chrono::steady_clock::duration slot,
                               std::chrono::microseconds sampling_period) {
  const fs::path dir = root / ("profile-" + label);
  fs::create_directories(dir);
  log.info("Starting profiler. saving to {}", dir.string());
  clockid_t loop_clock;
  // Taken here because this code runs on the loop thread; the writer thread then reads that
  // thread's clock through it.
  if (int rc = ::pthread_getcpuclockid(::pthread_self(), &loop_clock); rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_getcpuclockid");
  std::optional<CpuProfiler> profiler;
  try {
    profiler.emplace(dir, loop_clock, slot, sampling_period, log);
  } catch (const SamplerUnavailable& e) {
    log.warning("{}; the CPU profiler does not run", e.what());
  }
  if (!profiler) co_return;
  // The sleep does no work; it keeps the frame, and with it the profiler, alive until the task is
  // cancelled.
  for (;;) co_await async::sleep(std::chrono::hours(1));
}

async::Task<void> mem_profile_task(fs::path root, std::string label, const Logger& log,
                                   std::chrono::steady_clock::duration interval) {
  const fs::path dir = root / ("memory-profile-" + label) / local_time_for_dir();
  fs::create_directories(dir);
  log.info("Starting memory profiler. saving to {}", dir.string());
  for (int counter = 0;; ++counter) {
    // Sleeping first puts heap-00000 one interval after the start.
    co_await async::sleep(interval);
    const fs::path file = dir / fmt::format("heap-{:05d}.profile", counter);
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      ::malloc_info(0, f);
      std::fclose(f);
    }
    // A megabyte is 1,000,000 bytes here, so 1,500,000 bytes in use are logged as 1.500.
    const struct mallinfo2 mi = ::mallinfo2();
    log.info("Heap usage: {:.3f} MB profile {:05d}", static_cast<double>(mi.uordblks) / 1000000.0,
             counter);
  }
}

}  // namespace morv::diagnostics
