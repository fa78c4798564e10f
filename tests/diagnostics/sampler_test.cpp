// The stack sampler, the symboliser, and the CPU profiler end to end: a busy
// function must show in the call graph of the slots it ran in.

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "morv/async/spawn.hpp"
#include "morv/diagnostics/call_graph.hpp"
#include "morv/diagnostics/profiler.hpp"
#include "morv/diagnostics/sampler.hpp"
#include "morv/diagnostics/symbolizer.hpp"
#include "morv/util/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morv::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::morv::testing::read_file;
using ::morv::testing::TempDir;

double thread_cpu_seconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Out of line and busy for `cpu` of this thread's CPU time, so that samples
// land in it.
[[gnu::noinline]] double busy_known_function(std::chrono::milliseconds cpu) {
  volatile double x = 0;
  const double end = thread_cpu_seconds() + std::chrono::duration<double>(cpu).count();
  while (thread_cpu_seconds() < end)
    for (int i = 0; i < 10000; ++i) x = x + std::sqrt(static_cast<double>(i));
  return x;
}

[[gnu::noinline]] const void* my_return_address() { return __builtin_return_address(0); }

TEST(StackSampler, CatchesTheBusyFunction) {
  std::uint64_t samples = 0, in_busy = 0, leaf_in_busy = 0, with_caller = 0;
  {
    StackSampler sampler(1ms);
    busy_known_function(1000ms);  // room for lost ticks on a loaded machine
    Symbolizer symbols;
    sampler.drain([&](std::span<void* const> pcs) {
      ++samples;
      for (std::size_t i = 0; i < pcs.size(); ++i) {
        if (symbols.name_of(pcs[i], i > 0).find("busy_known_function") == std::string::npos) continue;
        ++in_busy;
        if (i == 0) ++leaf_in_busy;
        for (std::size_t j = i + 1; j < pcs.size(); ++j)
          if (symbols.name_of(pcs[j], true).find("CatchesTheBusyFunction_Test::TestBody()") != std::string::npos) {
            ++with_caller;
            break;
          }
        break;
      }
    });
    EXPECT_EQ(sampler.dropped(), 0u);
  }
  // At most one a kernel tick (4 ms at 250 Hz, 10 ms at 100 Hz), however
  // short the period.
  EXPECT_GE(samples, 20u);
  EXPECT_GT(in_busy, samples * 8 / 10);
  EXPECT_GT(leaf_in_busy, 0u);  // the interrupted frame itself, not only callers
  EXPECT_GT(with_caller, in_busy * 8 / 10);  // unwound through the signal frame to the caller
}

TEST(StackSampler, OnePerProcessAndNeverOverAnotherHook) {
  {
    StackSampler one(10ms);
    EXPECT_THROW(StackSampler two(10ms), SamplerUnavailable);
  }
  { StackSampler again(10ms); }  // free once the first stopped

  struct sigaction foreign {}, previous;
  foreign.sa_handler = [](int) {};
  sigemptyset(&foreign.sa_mask);
  ASSERT_EQ(::sigaction(SIGPROF, &foreign, &previous), 0);
  EXPECT_THROW(StackSampler hooked(10ms), SamplerUnavailable);
  {
    // The profiler gives way to the other hook and says so.
    TempDir dir;
    testing::LogCapture logs(LogLevel::INFO);
    const Logger log("test.sampler");
    boost::asio::io_context io;
    auto task = async::spawn_logged(io.get_executor(), "profile", profile_task(dir.path(), "node", log, 10ms));
    io.run_for(100ms);
    EXPECT_TRUE(task.done());  // ended by itself
    ASSERT_EQ(logs.messages().size(), 2u);
    EXPECT_EQ(logs.messages()[1],
              "another profiling hook already handles SIGPROF; the CPU profiler does not run");
    EXPECT_FALSE(fs::exists(dir.path() / "profile-node" / slot_file_name(0)));
  }
  struct sigaction still;
  ::sigaction(SIGPROF, &previous, &still);
  EXPECT_EQ(still.sa_handler, foreign.sa_handler);  // left alone
}

TEST(StackSampler, StopsSafelyWhileThreadsAreBusy) {
  std::atomic<bool> done{false};
  std::vector<std::thread> spinners;
  for (int t = 0; t < 3; ++t)
    spinners.emplace_back([&done] {
      volatile double x = 0;
      while (!done) x = x + 1;
    });
  std::uint64_t samples = 0;
  for (int i = 0; i < 40; ++i) {
    StackSampler sampler(100us);
    std::this_thread::sleep_for(2ms);
    sampler.drain([&](std::span<void* const> pcs) {
      ++samples;
      EXPECT_FALSE(pcs.empty());
      EXPECT_LE(pcs.size(), kMaxStackFrames);
    });
  }
  done = true;
  for (auto& t : spinners) t.join();
  EXPECT_GT(samples, 0u);
  struct sigaction after;
  ::sigaction(SIGPROF, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST(Symbolizer, NamesLocalLibraryAndUnknownAddresses) {
  Symbolizer symbols;
  const auto* busy = reinterpret_cast<const void*>(&busy_known_function);
  EXPECT_NE(symbols.name_of(busy, false).find("busy_known_function(std::chrono::duration"), std::string::npos)
      << symbols.name_of(busy, false);
  // A return address belongs to the calling function.
  EXPECT_NE(symbols.name_of(my_return_address(), true).find("TestBody()"), std::string::npos);
  EXPECT_NE(symbols.name_of(reinterpret_cast<const void*>(&::getpid), false).find("getpid"), std::string::npos);
  const int on_stack = 0;
  EXPECT_EQ(symbols.name_of(&on_stack, false).rfind("0x", 0), 0u);
}

TEST(CpuProfiler, BusyLoopShowsInTheSlotCallGraph) {
  TempDir dir;
  const Logger log("test.sampler");
  boost::asio::io_context io;
  auto profiler = async::spawn_logged(io.get_executor(), "profile",
                                      profile_task(dir.path(), "node", log, 100ms, 1ms));
  boost::asio::post(io, [] { busy_known_function(300ms); });
  io.run_for(700ms);
  profiler.cancel();
  io.run();

  const fs::path profile = dir.path() / "profile-node";
  int slots = 0;
  while (fs::exists(profile / slot_file_name(slots))) ++slots;
  ASSERT_GE(slots, 3);
  CallGraph graph;
  for (int i = 0; i < slots; ++i) add_to_call_graph(graph, read_cpu_slot(profile / slot_file_name(i)));
  std::uint64_t busy = 0;
  for (const auto& [name, cost] : graph.functions)
    if (name.find("busy_known_function") != std::string::npos) busy = cost.total;
  EXPECT_GT(busy, graph.samples / 2) << busy << " of " << graph.samples;

  const fs::path dot = write_slot_call_graph(profile, 0, slots - 1, dir.path());
  EXPECT_NE(read_file(dot).find("busy_known_function"), std::string::npos);
  // The loop thread's own CPU time: some of the busy 300 ms fell in the
  // slots written, and one thread never uses more than the wall time.
  double loop_cpu = 0;
  for (int i = 0; i < slots; ++i) {
    const CpuSlot slot = read_cpu_slot(profile / slot_file_name(i));
    loop_cpu += slot.cpu_seconds;
    EXPECT_LE(slot.cpu_seconds, slot.wall_seconds + 0.01);
  }
  EXPECT_GT(loop_cpu, 0.1);
  const CpuSlot first = read_cpu_slot(profile / slot_file_name(0));
  EXPECT_EQ(first.period_us, 1000u);
}

}  // namespace
}  // namespace morv::diagnostics
