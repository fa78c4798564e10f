#pragma once
// The task timing recorder: how long each instrumented function of each task
// takes, and who called it, written as one Graphviz call graph per task when
// recording stops (docs/diagnostics.md).
//
// Coroutines have no entry and exit hooks, so a function takes part by
// opening a scope at its top: MORV_TIMED_SCOPE(). The scope lives in the
// coroutine frame, so its time runs from the first entry to the final
// return, suspensions included. It belongs to the task running it
// (async::current_task(): each task started while recording has an identity
// of its own); scopes run outside any such task are not recorded. Each task
// keeps its own stack of open scopes, so tasks of the same name running at
// once never mix their callers; their times add up in the one graph of
// their name.
//
// Thread-safe (one mutex); off, a scope costs one atomic load and a branch,
// and a pointer in the frame.

#include <atomic>
#include <chrono>
#include <cstdint>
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
  };
  // An open scope: its task's identity and its own number (0, 0 when it is
  // not recorded).
  struct OpenScope {
    std::uint64_t task = 0;
    std::uint64_t scope = 0;
  };

  // The recorder while recording, else null.
  static TaskTimingRecorder* active() { return active_.load(std::memory_order_acquire); }
  // Starts recording; tasks started from now on get identities.
  static void start();
  // Stops recording and writes the graphs into `dir` (default
  // "task-profile-<pid>" in the working directory). Returns the directory.
  static std::filesystem::path stop(std::filesystem::path dir = {});

  // Opens a scope of `function` (keyed by its file and line) in the running
  // task; nothing is recorded outside identified tasks.
  OpenScope enter(const char* function, const char* file, int line);
  void leave(const OpenScope& open, double seconds);

  // The Graphviz text of one task; empty when the task is too small to show.
  static std::string to_dot(const TaskGraph& graph);

  // The graphs so far, by task name.
  std::map<std::string, TaskGraph, std::less<>> snapshot() const;
  // Scopes entered and not yet left, over all tasks.
  std::size_t open_scopes() const;

 private:
  struct Frame {
    std::uint64_t scope;
    std::string key;
    std::string caller;  // empty for the outermost scope of the task
  };
  struct Running {
    std::string name;
    std::vector<Frame> open;
  };

  static std::atomic<TaskTimingRecorder*> active_;

  mutable std::mutex mutex_;
  std::uint64_t next_scope_ = 1;
  std::map<std::pair<const char*, int>, std::string> keys_;  // function keys by place
  std::map<std::uint64_t, Running> running_;                // tasks with open scopes, by identity
  std::map<std::string, TaskGraph, std::less<>> tasks_;     // by task name
};

// The key of a function: its file shortened, ":" and its first line.
std::string function_key(std::string_view file, int line);

class TimedScope {
 public:
  TimedScope(const char* function, const char* file, int line)
      : open_(TaskTimingRecorder::active() ? open(function, file, line) : nullptr) {}
  ~TimedScope() {
    if (open_) close(open_);
  }
  TimedScope(const TimedScope&) = delete;
  TimedScope& operator=(const TimedScope&) = delete;

 private:
  struct Open;
  // Null when the scope is not recorded.
  static Open* open(const char* function, const char* file, int line);
  static void close(Open* open);

  // All the frame holds while off: one pointer.
  Open* open_;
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

#define MORV_TIMED_SCOPE() ::morv::diagnostics::TimedScope morv_timed_scope_(__func__, __FILE__, __LINE__)
