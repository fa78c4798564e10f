#pragma once
// The task timing recorder: how long each instrumented function of each task
// takes, and who called it, written as one Graphviz call graph per task when
// recording stops (docs/diagnostics.md).
//
// Coroutines have no entry and exit hooks, so a function takes part by
// opening a scope at its top: MORV_TIMED_SCOPE(task_name). The scope lives in
// the coroutine frame, so its time runs from the first entry to the final
// return, suspensions included. Calls within one task are strictly nested,
// so each task keeps its own stack of open scopes to find the caller.
//
// Thread-safe (one mutex); costs nothing but a null check while off.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morv::diagnostics {

class TaskTimingRecorder {
 public:
  struct Stats {
    double total_seconds = 0;
    long calls = 0;
  };
  struct TaskGraph {
    std::map<std::string, Stats> functions;                         // key -> stats
    std::map<std::pair<std::string, std::string>, Stats> edges;     // (caller, callee)
    std::map<std::string, std::string> names;                       // key -> function name
    std::vector<std::string> open;                                  // scopes now open
  };

  // The recorder while recording, else null.
  static TaskTimingRecorder* active();
  static void start();
  // Stops recording and writes the graphs into `dir` (default
  // "task-profile-<pid>" in the working directory). Returns the directory.
  static std::filesystem::path stop(std::filesystem::path dir = {});

  void enter(std::string_view task, std::string_view function, std::string_view key);
  void leave(std::string_view task, double seconds);

  // The Graphviz text of one task; empty when the task is too small to show.
  static std::string to_dot(const TaskGraph& graph);

  std::map<std::string, TaskGraph, std::less<>> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TaskGraph, std::less<>> tasks_;
};

// The key of a function: its file shortened, ":" and its first line.
std::string function_key(std::string_view file, int line);

class TimedScope {
 public:
  TimedScope(std::string_view task, const char* function, const char* file, int line);
  ~TimedScope();
  TimedScope(const TimedScope&) = delete;
  TimedScope& operator=(const TimedScope&) = delete;

 private:
  TaskTimingRecorder* recorder_;
  std::string task_;
  std::chrono::steady_clock::time_point start_;
};

// Records while alive when `enable` (for example when MORV_INSTRUMENT_NODE is
// set), writing the graphs at the end; does nothing otherwise.
class TaskInstrumentation {
 public:
  explicit TaskInstrumentation(bool enable);
  ~TaskInstrumentation();
  TaskInstrumentation(const TaskInstrumentation&) = delete;
  TaskInstrumentation& operator=(const TaskInstrumentation&) = delete;

 private:
  bool enabled_;
};

}  // namespace morv::diagnostics

#define MORV_TIMED_SCOPE(task_name)                                                        \
  ::morv::diagnostics::TimedScope morv_timed_scope_(task_name, __func__, __FILE__, __LINE__)
