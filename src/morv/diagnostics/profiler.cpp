#include "morv/diagnostics/profiler.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "morv/async/timeout.hpp"
#include "morv/util/files.hpp"
#include "morv/util/log.hpp"

namespace morv::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSlotMagic = "morv-cpu-slot 1";
// Slot files are a few dozen bytes; anything longer is not one.
constexpr std::size_t kMaxSlotFileSize = 4096;
// Below this much waiting the loop counts as fully busy.
constexpr double kMinWaitSeconds = 0.000001;
// The bar is 50 columns for 100 percent.
constexpr int kBarColumns = 50;

double thread_cpu_seconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::string read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open {}", p.string()));
  std::string text(kMaxSlotFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSlotFileSize) throw std::runtime_error(p.string() + " is too large");
  return text;
}

double parse_seconds(std::string_view line, std::string_view name) {
  if (line.substr(0, name.size()) != name || line.size() <= name.size() ||
      line[name.size()] != ' ')
    throw std::runtime_error(fmt::format("expected '{}' line", name));
  std::string number(line.substr(name.size() + 1));
  std::size_t used = 0;
  double v = std::stod(number, &used);
  if (used != number.size() || !std::isfinite(v) || v < 0)
    throw std::runtime_error(fmt::format("bad value for {}", name));
  return v;
}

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

std::string encode_cpu_slot(const CpuSlot& slot) {
  return fmt::format("{}\nwall {:.6f}\ncpu {:.6f}\n", kSlotMagic, slot.wall_seconds,
                     slot.cpu_seconds);
}

CpuSlot decode_cpu_slot(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) throw std::runtime_error("slot file lacks a final newline");
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 3 || lines[0] != kSlotMagic) throw std::runtime_error("not a CPU slot file");
  try {
    return CpuSlot{parse_seconds(lines[1], "wall"), parse_seconds(lines[2], "cpu")};
  } catch (const std::logic_error&) {  // stod's invalid_argument / out_of_range
    throw std::runtime_error("bad number in CPU slot file");
  }
}

std::string cpu_timeline_line(int index, const CpuSlot& slot) {
  const double total = slot.wall_seconds;
  const double wait = std::max(0.0, slot.wall_seconds - slot.cpu_seconds);
  double percent = (wait < kMinWaitSeconds || total <= 0) ? 100.0 : 100.0 * (total - wait) / total;
  const int filled = std::clamp(static_cast<int>(percent) / 2, 0, kBarColumns);
  return fmt::format("{:05d}: {}{:3.0f}% CPU \x1b[47m{}\x1b[0m{}|", index, colour_for(percent),
                     percent, std::string(static_cast<std::size_t>(filled), ' '),
                     std::string(static_cast<std::size_t>(kBarColumns - filled), ' '));
}

std::string cpu_timeline(const fs::path& profile_dir) {
  std::string out;
  for (int i = 0;; ++i) {
    try {
      const CpuSlot slot =
          decode_cpu_slot(read_small_file(profile_dir / fmt::format("slot-{:05d}.profile", i)));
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
                               std::chrono::steady_clock::duration slot) {
  const fs::path dir = root / ("profile-" + label);
  fs::create_directories(dir);
  log.info("Starting profiler. saving to {}", dir.string());
  for (int counter = 0;; ++counter) {
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    co_await async::sleep(slot);
    CpuSlot s;
    s.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    s.cpu_seconds = thread_cpu_seconds() - cpu_start;
    log.debug("saving profile {:05d}", counter);
    write_file_atomic(dir / fmt::format("slot-{:05d}.profile", counter), encode_cpu_slot(s), 0644);
  }
}

async::Task<void> mem_profile_task(fs::path root, std::string label, const Logger& log,
                                   std::chrono::steady_clock::duration interval) {
  const fs::path dir = root / ("memory-profile-" + label) / local_time_for_dir();
  fs::create_directories(dir);
  log.info("Starting memory profiler. saving to {}", dir.string());
  for (int counter = 0;; ++counter) {
    co_await async::sleep(interval);
    const fs::path file = dir / fmt::format("heap-{:05d}.profile", counter);
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      ::malloc_info(0, f);
      std::fclose(f);
    }
    const struct mallinfo2 mi = ::mallinfo2();
    log.info("Heap usage: {:.3f} MB profile {:05d}", static_cast<double>(mi.uordblks) / 1000000.0,
             counter);
  }
}

}  // namespace morv::diagnostics
