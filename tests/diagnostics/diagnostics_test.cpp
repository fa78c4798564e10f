// The profilers, the slot timeline, the task timing graphs, and the
// batch rendering of graphs by an outside program.

#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/diagnostics/profiler.hpp"
#include "morv/diagnostics/render.hpp"
#include "morv/diagnostics/task_timing.hpp"
#include "morv/util/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morv::diagnostics {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::morv::testing::TempDir;

TEST(CpuTimeline, LinesAndColours) {
  struct Case {
    CpuSlot slot;
    std::string expected;
  } cases[] = {
      {{1.0, 1.0}, "00003: \x1b[91m100% CPU \x1b[47m" + std::string(50, ' ') + "\x1b[0m|"},
      {{1.0, 0.85}, "00003: \x1b[95m 85% CPU \x1b[47m" + std::string(42, ' ') + "\x1b[0m" +
                        std::string(8, ' ') + "|"},
      {{1.0, 0.5}, "00003:  50% CPU \x1b[47m" + std::string(25, ' ') + "\x1b[0m" +
                       std::string(25, ' ') + "|"},
      {{1.0, 0.05}, "00003: \x1b[32m  5% CPU \x1b[47m" + std::string(2, ' ') + "\x1b[0m" +
                        std::string(48, ' ') + "|"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_timeline_line(3, c.slot), c.expected);
}

TEST(Profilers, SaveSlotsAndSnapshotsUntilCancelled) {
  TempDir dir;
  testing::LogCapture logs(LogLevel::INFO);
  const Logger log("test.profiler");
  boost::asio::io_context io;
  auto cpu = async::spawn_logged(io.get_executor(), "profile",
                                 profile_task(dir.path(), "node", log, 10ms));
  auto mem = async::spawn_logged(io.get_executor(), "mem",
                                 mem_profile_task(dir.path(), "node", log, 10ms));
  // Run until each profiler has written its first file: on a loaded machine
  // the first slot can take far longer than its 10 ms.
  const fs::path profile = dir.path() / "profile-node";
  auto first_heap_written = [&] {
    const fs::path runs = dir.path() / "memory-profile-node";
    if (!fs::exists(runs)) return false;
    for (const auto& run : fs::directory_iterator(runs))
      if (fs::exists(run.path() / "heap-00000.profile")) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(fs::exists(profile / "slot-00000.profile") && first_heap_written()) &&
         std::chrono::steady_clock::now() < deadline)
    io.run_for(10ms);
  cpu.cancel();
  mem.cancel();
  io.run();

  EXPECT_TRUE(fs::exists(profile / "slot-00000.profile"));
  const std::string timeline = cpu_timeline(profile);
  EXPECT_EQ(timeline.rfind("00000: ", 0), 0u) << timeline;
  EXPECT_NE(timeline.find("cannot open"), std::string::npos);  // ends at the first missing slot

  ASSERT_TRUE(fs::exists(dir.path() / "memory-profile-node"));
  auto runs = fs::directory_iterator(dir.path() / "memory-profile-node");
  const fs::path run = runs->path();
  EXPECT_TRUE(fs::exists(run / "heap-00000.profile"));
  bool heap_line = false;
  for (const auto& l : logs.messages())
    if (l.rfind("Heap usage: ", 0) == 0 && l.find(" MB profile 00000") != std::string::npos)
      heap_line = true;
  EXPECT_TRUE(heap_line);
  EXPECT_EQ(logs.messages()[0], "Starting profiler. saving to " + profile.string());
}

TEST(TaskTiming, GraphShowsSharesColoursAndCallers) {
  TaskTimingRecorder::TaskGraph g;
  auto add = [&](const std::string& key, const std::string& name, double secs, long calls) {
    g.functions[key] = {secs, calls};
    g.names[key] = name;
  };
  add("full_node/sync.cpp:10", "sync", 2.0, 1);
  add("full_node/sync.cpp:50", "fetch", 1.5, 3);
  add("full_node/store.cpp:7", "tiny", 0.0001, 1);  // under 0.1 percent: left out
  g.edges[{"full_node/sync.cpp:10", "full_node/sync.cpp:50"}] = {1.5, 3};
  const std::string dot = TaskTimingRecorder::to_dot(g);
  EXPECT_NE(dot.find("\"full_node/sync.cpp:10\" [shape=box, style=filled, colorscheme=rdylgn10, "
                     "fillcolor=1, color=1, fontcolor=white, label=\"sync()\\nfull_node/sync.cpp:"
                     "10\\n100.00%\\n2000.000 ms\\n1 calls\"]"),
            std::string::npos)
      << dot;
  EXPECT_NE(dot.find("fillcolor=3, color=3, fontcolor=black, label=\"fetch()"), std::string::npos);
  EXPECT_EQ(dot.find("tiny"), std::string::npos);
  EXPECT_NE(dot.find("\"full_node/sync.cpp:10\" -> \"full_node/sync.cpp:50\" "
                     "[label=\"75.00%\\n3x\", penwidth=4.800]"),
            std::string::npos)
      << dot;

  TaskTimingRecorder::TaskGraph small = g;
  small.functions.erase("full_node/store.cpp:7");
  EXPECT_EQ(TaskTimingRecorder::to_dot(small), "");  // two functions only
}

// Instrumented coroutines: `top` calls `middle`, which calls `leaf` twice;
// each leaf waits, so that tasks running at once interleave.
async::Task<void> leaf(std::chrono::milliseconds pause) {
  MORV_TIMED_SCOPE();
  co_await async::sleep(pause);
}
async::Task<void> middle(std::chrono::milliseconds pause) {
  MORV_TIMED_SCOPE();
  co_await leaf(pause);
  co_await leaf(pause);
}
async::Task<void> top(std::chrono::milliseconds pause) {
  MORV_TIMED_SCOPE();
  co_await middle(pause);
}
// Runs `middle` as a child under a time limit.
async::Task<void> guarded(std::chrono::milliseconds pause) {
  MORV_TIMED_SCOPE();
  const bool done = co_await async::with_timeout(middle(pause), 60s);
  EXPECT_TRUE(done);
}

// A cancellation filter with state, as tasks use to let a step run to its
// end: swapping it in moves the task's cancellation state to memory of
// another size, and the old memory is free for whatever comes next.
struct NoteCancellation {
  bool* asked;
  asio::cancellation_type operator()(asio::cancellation_type type) const {
    if (type != asio::cancellation_type::none) *asked = true;
    return asio::cancellation_type::none;
  }
};
// Swaps its cancellation state, then starts and waits for a task of
// another name that runs `top`.
async::Task<void> swapper(std::chrono::milliseconds pause) {
  MORV_TIMED_SCOPE();
  bool asked = false;
  const NoteCancellation note{&asked};
  co_await asio::this_coro::reset_cancellation_state(note);
  auto ex = co_await asio::this_coro::executor;
  auto child = async::spawn_logged(ex, "spawned after the swap", top(pause));
  co_await child.wait();
  co_await asio::this_coro::reset_cancellation_state();
  co_await leaf(pause);
}

const TaskTimingRecorder::Stats& stats_of(const TaskTimingRecorder::TaskGraph& g, std::string_view name) {
  for (const auto& [key, function] : g.names)
    if (function == name) return g.functions.at(key);
  throw std::out_of_range(std::string(name));
}
// The calls and total of the edge from `caller` to `callee` (zero when absent).
TaskTimingRecorder::Stats edge_of(const TaskTimingRecorder::TaskGraph& g, std::string_view caller,
                                  std::string_view callee) {
  for (const auto& [edge, s] : g.edges)
    if (g.names.at(edge.first) == caller && g.names.at(edge.second) == callee) return s;
  return {};
}

TEST(TaskTiming, EachTaskKeepsItsOwnCallersAndSameNamesAddUp) {
  TempDir dir;
  boost::asio::io_context io{1};
  const auto pause = 5ms;
  // Before recording nothing is noted.
  async::spawn_logged(io.get_executor(), "worker", top(pause));
  io.run();

  TaskTimingRecorder::start();
  ASSERT_NE(TaskTimingRecorder::active(), nullptr);
  constexpr int kWorkers = 3;
  for (int i = 0; i < kWorkers; ++i) async::spawn_logged(io.get_executor(), "worker", top(pause));
  async::spawn_logged(io.get_executor(), "peer/handler", guarded(pause));
  async::spawn_logged(io.get_executor(), "swapper", swapper(pause));
  // A task without an identity (started around spawn_logged) is not recorded.
  boost::asio::co_spawn(io, top(pause), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.restart();
  io.run();

  TaskTimingRecorder* recorder = TaskTimingRecorder::active();
  const auto tasks = recorder->snapshot();
  EXPECT_EQ(recorder->open_scopes(), 0u);
  std::vector<std::string> names;
  for (const auto& [name, g] : tasks) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"peer/handler", "spawned after the swap", "swapper", "worker"}));

  struct Expected {
    std::string task;
    std::vector<std::pair<std::string, long>> calls;                            // function, calls
    std::vector<std::tuple<std::string, std::string, long>> edges;              // caller, callee, calls
  };
  const std::vector<Expected> table = {
      // Three workers at once: one graph, each worker's calls under its own callers.
      {"worker",
       {{"top", kWorkers}, {"middle", kWorkers}, {"leaf", 2 * kWorkers}},
       {{"top", "middle", kWorkers}, {"middle", "leaf", 2 * kWorkers}}},
      // The child under a time limit runs inside its parent.
      {"peer/handler", {{"guarded", 1}, {"middle", 1}, {"leaf", 2}}, {{"guarded", "middle", 1}, {"middle", "leaf", 2}}},
      // A task started after its parent swapped its cancellation state is a task of its own.
      {"swapper", {{"swapper", 1}, {"leaf", 1}}, {{"swapper", "leaf", 1}}},
      {"spawned after the swap",
       {{"top", 1}, {"middle", 1}, {"leaf", 2}},
       {{"top", "middle", 1}, {"middle", "leaf", 2}}},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(e.task);
    const auto& g = tasks.at(e.task);
    EXPECT_EQ(g.functions.size(), e.calls.size());
    for (const auto& [function, calls] : e.calls) EXPECT_EQ(stats_of(g, function).calls, calls) << function;
    long edge_calls = 0;
    for (const auto& [edge, s] : g.edges) edge_calls += s.calls;
    long expected_edge_calls = 0;
    for (const auto& [caller, callee, calls] : e.edges) {
      EXPECT_EQ(edge_of(g, caller, callee).calls, calls) << caller << " -> " << callee;
      expected_edge_calls += calls;
    }
    EXPECT_EQ(edge_calls, expected_edge_calls);  // no edge between tasks' scopes
    // Every leaf waits `pause`; a caller's time holds its callees'.
    const auto& leaf_stats = stats_of(g, "leaf");
    EXPECT_GE(leaf_stats.total_seconds, leaf_stats.calls * std::chrono::duration<double>(pause).count());
    for (const auto& [caller, callee, calls] : e.edges) {
      EXPECT_EQ(edge_of(g, caller, callee).total_seconds, stats_of(g, callee).total_seconds);
      EXPECT_GE(stats_of(g, caller).total_seconds, stats_of(g, callee).total_seconds);
    }
  }

  TaskTimingRecorder::stop(dir.path());
  EXPECT_EQ(TaskTimingRecorder::active(), nullptr);
  // One file per task name worth a graph, the name never a path.
  std::set<std::string> files;
  for (const auto& f : fs::directory_iterator(dir.path())) files.insert(f.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"peer_handler.dot", "spawned after the swap.dot", "worker.dot"}));
  const std::string worker = testing::read_file(dir.path() / "worker.dot");
  EXPECT_NE(worker.find("label=\"leaf()"), std::string::npos) << worker;
  EXPECT_NE(worker.find(std::to_string(2 * kWorkers) + " calls\"]"), std::string::npos) << worker;
}

TEST(RenderDotFiles, RunsTheProgramPerFileWithoutAShell) {
  TempDir dir;
  for (const char* name : {"a.dot", "b.dot", "c.dot", "weird $(touch pwned).dot"})
    std::ofstream(dir.path() / name) << "digraph {}\n";
  std::ofstream(dir.path() / "c.png") << "already";
  auto ok = render_dot_files(dir.path(), "true", 2);
  EXPECT_EQ(ok.rendered.size(), 3u);  // c.dot already has its picture
  EXPECT_TRUE(ok.failures.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  auto failing = render_dot_files(dir.path(), "false");
  EXPECT_EQ(failing.failures.size(), 3u);
  auto missing = render_dot_files(dir.path(), "no-such-program-here");
  EXPECT_EQ(missing.failures.size(), 3u);
  EXPECT_TRUE(missing.rendered.empty());
}

}  // namespace
}  // namespace morv::diagnostics
