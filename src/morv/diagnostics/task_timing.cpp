#include "morv/diagnostics/task_timing.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/core.h>

#include "morv/diagnostics/graph_style.hpp"
#include "morv/util/files.hpp"
#include "morv/util/log.hpp"

namespace morv::diagnostics {

namespace fs = std::filesystem;

namespace {

std::atomic<TaskTimingRecorder*> g_active{nullptr};

// Stopped recorders stay reachable here for the rest of the process.
std::vector<TaskTimingRecorder*>& retired_recorders() {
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
    std::error_code ec;
    fs::path rel = fs::path(std::string(file)).lexically_relative(fs::current_path(ec));
    if (!ec && !rel.empty() && *rel.begin() != "..")
      return fmt::format("{}:{}", rel.string(), line);
  }
  return fmt::format("{}:{}", shown, line);
}

TaskTimingRecorder* TaskTimingRecorder::active() { return g_active.load(std::memory_order_acquire); }

void TaskTimingRecorder::start() {
  auto* r = new TaskTimingRecorder;
  TaskTimingRecorder* expected = nullptr;
  if (!g_active.compare_exchange_strong(expected, r)) delete r;
}

fs::path TaskTimingRecorder::stop(fs::path dir) {
  // Never freed: scopes still open may hold the pointer and record into it
  // (harmlessly) after it has been written out. One per recording session.
  TaskTimingRecorder* r = g_active.exchange(nullptr);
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

void TaskTimingRecorder::enter(std::string_view task, std::string_view function,
                               std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task);
  if (it == tasks_.end()) it = tasks_.emplace(std::string(task), TaskGraph{}).first;
  it->second.names.emplace(std::string(key), std::string(function));
  it->second.open.emplace_back(key);
}

void TaskTimingRecorder::leave(std::string_view task, double seconds) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task);
  if (it == tasks_.end() || it->second.open.empty()) return;
  TaskGraph& g = it->second;
  const std::string key = std::move(g.open.back());
  g.open.pop_back();
  Stats& f = g.functions[key];
  f.total_seconds += seconds;
  ++f.calls;
  if (!g.open.empty()) {
    Stats& e = g.edges[{g.open.back(), key}];
    e.total_seconds += seconds;
    ++e.calls;
  }
}

std::map<std::string, TaskTimingRecorder::TaskGraph, std::less<>> TaskTimingRecorder::snapshot()
    const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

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
    if (!keep(edge.first) || !keep(edge.second)) continue;
    out += fmt::format("  \"{}\" -> \"{}\" [label=\"{:.2f}%\\n{}x\", penwidth={:.3f}];\n",
                       dot_escape(edge.first), dot_escape(edge.second), 100.0 * share, s.calls,
                       pen_width(share));
  }
  out += "}\n";
  return out;
}

TimedScope::TimedScope(std::string_view task, const char* function, const char* file, int line)
    : recorder_(TaskTimingRecorder::active()) {
  if (!recorder_) return;
  task_ = std::string(task);
  recorder_->enter(task_, function, function_key(file, line));
  start_ = std::chrono::steady_clock::now();
}

TimedScope::~TimedScope() {
  if (!recorder_) return;
  recorder_->leave(task_,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

TaskInstrumentation::TaskInstrumentation(bool enable) : enabled_(enable) {
  if (enabled_) TaskTimingRecorder::start();
}

TaskInstrumentation::~TaskInstrumentation() {
  if (!enabled_) return;
  try {
    TaskTimingRecorder::stop();
  } catch (const std::exception& e) {
    Logger("morv.diagnostics").error("cannot write task profile: {}", e.what());
  }
}

}  // namespace morv::diagnostics
