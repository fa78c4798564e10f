/*
 * Times instrumented scopes and renders one Graphviz call graph per task name. While a recorder is
 * active, TimedScope::open calls enter, which pushes a frame on the running task's stack, and
 * close hands the elapsed time to leave, which adds it to the function and to the edge from its
 * caller. stop takes the recorder out of active_, copies the graphs with snapshot and writes what
 * to_dot returns for each. Each recorder's maps are guarded by its own mutex, and a stopped
 * recorder stays allocated because open scopes still point to it.
 */
#include "morv/diagnostics/task_timing.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/core.h>

#include "morv/async/task_identity.hpp"
#include "morv/diagnostics/graph_style.hpp"
#include "morv/util/files.hpp"
#include "morv/util/log.hpp"

namespace morv::diagnostics {

namespace fs = std::filesystem;

namespace {

// Stopped recorders stay reachable here for the rest of the process.
std::vector<TaskTimingRecorder*>& retired_recorders() {
  // The list is itself never destroyed, so static destructors at exit do not take it away.
  static auto* list = new std::vector<TaskTimingRecorder*>;
  return *list;
}

// Tasks whose slowest function stays under this, or that have this few
// functions, say nothing worth a graph.
constexpr double kMinTaskSeconds = 0.001;
constexpr std::size_t kMinFunctions = 3;
// Functions under this share of the task's total are left out, edges under
// the second one too.
constexpr double kMinNodePercent = 0.1;
constexpr double kMinEdgePercent = 0.01;

// A task name becomes a file name: path separators and leading dots go.
std::string file_name_for_task(std::string_view task) {
  std::string out;
  for (char c : task) out += (c == '/' || c == '\0') ? '_' : c;
  if (out.empty() || out[0] == '.') return "_" + out;
  return out;
}

}  // namespace

std::string function_key(std::string_view file, int line) {
  std::string_view shown = file;
  if (auto p = file.rfind("/src/"); p != std::string_view::npos) {
    shown = file.substr(p + 5);
  } else if (auto q = file.rfind("/lib/"); q != std::string_view::npos) {
    shown = file.substr(q + 5);
  } else {
    // Without a marker the path is shown relative to the working directory, but only if it lies
    // below it; otherwise, or when that directory cannot be read, the path stays as given.
    std::error_code ec;
    fs::path rel = fs::path(std::string(file)).lexically_relative(fs::current_path(ec));
    if (!ec && !rel.empty() && *rel.begin() != "..")
      return fmt::format("{}:{}", rel.string(), line);
  }
  return fmt::format("{}:{}", shown, line);
}

std::atomic<TaskTimingRecorder*> TaskTimingRecorder::active_{nullptr};

void TaskTimingRecorder::start() {
  async::set_task_identities(true);
  auto* r = new TaskTimingRecorder;
  TaskTimingRecorder* expected = nullptr;
  // If a recorder is already active the new one is dropped and the running session goes on; the
  // first stop then ends it for every starter.
  if (!active_.compare_exchange_strong(expected, r)) delete r;
}

// The exchange hands the recorder to exactly one caller; a stop with nothing recording returns the
// directory name without creating it. Scopes still open at the snapshot add no time to the written
// graphs. File system errors reach the caller as exceptions.
fs::path TaskTimingRecorder::stop(fs::path dir) {
  // Never freed: scopes still open may hold the pointer and record into it
  // (harmlessly) after it has been written out. One per recording session.
  TaskTimingRecorder* r = active_.exchange(nullptr);
  async::set_task_identities(false);
  if (r) {
    static std::mutex retired_mutex;
    std::lock_guard lock(retired_mutex);
    retired_recorders().push_back(r);
  }
  if (dir.empty()) dir = fs::current_path() / fmt::format("task-profile-{}", ::getpid());
  if (!r) return dir;
  auto tasks = r->snapshot();
  fs::create_directories(dir);
  for (const auto& [name, graph] : tasks) {
    std::string dot = to_dot(graph);
    if (dot.empty()) continue;
    write_file_atomic(dir / (file_name_for_task(name) + ".dot"), dot, 0644);
  }
  return dir;
}

// Returns {0, 0} outside a task. Scope numbers start at 1, so a scope of 0 can stand for "not
// recorded".
TaskTimingRecorder::OpenScope TaskTimingRecorder::enter(const char* function, const char* file, int line) {
  const async::TaskIdentity* task = async::current_task();
  if (!task) return {};
  std::lock_guard lock(mutex_);
  // The key cache compares the file pointer, not its text, so the pointer must be to a string that
  // lives on unchanged, as __FILE__ does. Two pointers to equal text merely cost a second cache
  // entry with the same key.
  auto place = keys_.find({file, line});
  if (place == keys_.end()) place = keys_.emplace(std::pair{file, line}, function_key(file, line)).first;
  const std::string& key = place->second;
  Running& running = running_[task->id];
  if (running.open.empty()) running.name = task->name;
  tasks_[running.name].names.emplace(key, function);
  const std::uint64_t scope = next_scope_++;
  // The caller is fixed at entry, so the order in which scopes close later does not change the
  // edge.
  std::string caller = running.open.empty() ? std::string() : running.open.back().key;
  running.open.push_back(Frame{scope, key, std::move(caller)});
  return OpenScope{task->id, scope};
}

void TaskTimingRecorder::leave(const OpenScope& open, double seconds) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(open.task);
  if (it == running_.end()) return;
  Running& running = it->second;
  // Normally the innermost scope; children that a task runs side by side
  // (a group of its own) may close in another order.
  auto frame = std::find_if(running.open.rbegin(), running.open.rend(),
                            [&](const Frame& f) { return f.scope == open.scope; });
  if (frame == running.open.rend()) return;
  TaskGraph& g = tasks_[running.name];
  Stats& f = g.functions[frame->key];
  f.total_seconds += seconds;
  ++f.calls;
  if (!frame->caller.empty()) {
    Stats& e = g.edges[{frame->caller, frame->key}];
    e.total_seconds += seconds;
    ++e.calls;
  }
  // base() of a reverse iterator points one element further on, so it is stepped first: for B in
  // [A, B, C], std::next gives A and its base() is B. The frame is gone after this, so its key and
  // caller are used above.
  running.open.erase(std::next(frame).base());
  // Keeps running_ to tasks with open scopes; a later scope of the same task starts a fresh entry.
  if (running.open.empty()) running_.erase(it);
}

std::map<std::string, TaskTimingRecorder::TaskGraph, std::less<>> TaskTimingRecorder::snapshot()
    const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

std::size_t TaskTimingRecorder::open_scopes() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, running] : running_) n += running.open.size();
  return n;
}

// Percentages are of the slowest function, not of a sum, since a caller's time includes its
// callees' and would count twice. With totals of 2 s, 1.5 s and 1 ms the nodes are 100%, 75% and
// 0.05%, and the last is left out.
std::string TaskTimingRecorder::to_dot(const TaskGraph& g) {
  double total = 0;
  for (const auto& [k, s] : g.functions) total = std::max(total, s.total_seconds);
  if (total < kMinTaskSeconds || g.functions.size() < kMinFunctions) return {};
  std::string out = "digraph {\n";
  for (const auto& [key, s] : g.functions) {
    const double percent = 100.0 * s.total_seconds / total;
    if (percent < kMinNodePercent) continue;
    const int colour = colour_index(percent);
    const char* font = font_colour(percent);
    auto name = g.names.find(key);
    out += fmt::format(
        "  \"{}\" [shape=box, style=filled, colorscheme=rdylgn10, fillcolor={}, color={}, "
        "fontcolor={}, label=\"{}()\\n{}\\n{:.2f}%\\n{:.3f} ms\\n{} calls\"];\n",
        dot_escape(key), colour, colour, font, dot_escape(name != g.names.end() ? name->second : key),
        dot_escape(key), percent, s.total_seconds * 1000.0, s.calls);
  }
  for (const auto& [edge, s] : g.edges) {
    const double share = s.total_seconds / total;
    if (100.0 * share < kMinEdgePercent) continue;
    auto keep = [&](const std::string& k) {
      auto f = g.functions.find(k);
      return f != g.functions.end() && 100.0 * f->second.total_seconds / total >= kMinNodePercent;
    };
    // Graphviz creates a bare node for any name used in an edge, so edges to functions left out
    // above must go too.
    if (!keep(edge.first) || !keep(edge.second)) continue;
    out += fmt::format("  \"{}\" -> \"{}\" [label=\"{:.2f}%\\n{}x\", penwidth={:.3f}];\n",
                       dot_escape(edge.first), dot_escape(edge.second), 100.0 * share, s.calls,
                       pen_width(share));
  }
  out += "}\n";
  return out;
}

struct TimedScope::Open {
  TaskTimingRecorder* recorder;
  TaskTimingRecorder::OpenScope scope;
  std::chrono::steady_clock::time_point start;
};

TimedScope::Open* TimedScope::open(const char* function, const char* file, int line) {
  TaskTimingRecorder* recorder = TaskTimingRecorder::active();
  // Read again after the constructor's check, because recording may have stopped in between.
  if (!recorder) return nullptr;
  const TaskTimingRecorder::OpenScope scope = recorder->enter(function, file, line);
  if (scope.scope == 0) return nullptr;
  // The clock is read after enter, so waiting for the recorder's mutex is not counted; close
  // likewise reads it before leave locks.
  return new Open{recorder, scope, std::chrono::steady_clock::now()};
}

void TimedScope::close(Open* open) {
  const std::unique_ptr<Open> owned(open);
  owned->recorder->leave(owned->scope,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - owned->start).count());
}

TaskInstrumentation::TaskInstrumentation(bool enable) : enabled_(enable) {
  if (enabled_) TaskTimingRecorder::start();
}

TaskInstrumentation::~TaskInstrumentation() {
  if (!enabled_) return;
  // An exception leaving a destructor would end the program, so a failed write is only logged.
  try {
    TaskTimingRecorder::stop();
  } catch (const std::exception& e) {
    Logger("morv.diagnostics").error("cannot write task profile: {}", e.what());
  }
}

}  // namespace morv::diagnostics
