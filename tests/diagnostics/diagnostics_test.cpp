// The profilers, the slot timeline, the task timing graphs, and the
// batch rendering of graphs by an outside program.

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "morv/async/spawn.hpp"
#include "morv/diagnostics/profiler.hpp"
#include "morv/diagnostics/render.hpp"
#include "morv/diagnostics/task_timing.hpp"
#include "morv/util/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morv::diagnostics {
namespace {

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

void leaf(std::string_view task) { MORV_TIMED_SCOPE(task); }
void middle(std::string_view task) {
  MORV_TIMED_SCOPE(task);
  leaf(task);
  leaf(task);
}
void top(std::string_view task) {
  MORV_TIMED_SCOPE(task);
  middle(task);
}

TEST(TaskTiming, ScopesRecordPerTaskCallTrees) {
  TempDir dir;
  top("not recorded");
  {
    TaskTimingRecorder::start();
    top("peer/handler");
    top("peer/handler");
    leaf("other");
    auto tasks = TaskTimingRecorder::active()->snapshot();
    ASSERT_EQ(tasks.size(), 2u);
    const auto& g = tasks.at("peer/handler");
    ASSERT_EQ(g.functions.size(), 3u);
    long leaf_calls = 0, edges = 0;
    for (const auto& [k, s] : g.functions)
      if (g.names.at(k) == "leaf") leaf_calls = s.calls;
    for (const auto& [e, s] : g.edges) edges += s.calls;
    EXPECT_EQ(leaf_calls, 4);
    EXPECT_EQ(edges, 2 + 4);
    EXPECT_TRUE(g.open.empty());
    TaskTimingRecorder::stop(dir.path());
  }
  EXPECT_EQ(TaskTimingRecorder::active(), nullptr);
  // Too fast to be worth a graph: nothing written, and the name never becomes a path.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().parent_path(), dir.path());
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
