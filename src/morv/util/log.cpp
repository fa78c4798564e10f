/*
 * Keeps one state per logger name in a process-wide registry and carries each record through level
 * check, filters and outputs. The level check reads atomics without locking, so suppressed
 * messages stay cheap. Everything after it runs under the registry mutex, which is not recursive:
 * a filter or handler must not log, create a Logger or change the configuration from within its
 * call.
 */
#include "morv/util/log.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace morv {

struct Logger::State {
  std::string name;
  // Zero (NOTSET) means the logger follows the overall level.
  std::atomic<int> level{static_cast<int>(LogLevel::NOTSET)};
  std::vector<std::shared_ptr<LogFilter>> filters;  // guarded by the registry mutex
};

namespace {

struct Registry {
  std::mutex mutex;
  // Loggers keep raw pointers to these states, so entries must not be erased or replaced. The
  // transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::unique_ptr<Logger::State>, std::less<>> loggers;
  std::vector<std::shared_ptr<LogHandler>> handlers;
  std::atomic<int> overall{static_cast<int>(LogLevel::WARNING)};
  bool configured = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers outlive static destructors
  return *r;
}

constexpr std::array<std::pair<LogLevel, std::string_view>, 6> kLevelNames{{
    {LogLevel::NOTSET, "NOTSET"},
    {LogLevel::DEBUG, "DEBUG"},
    {LogLevel::INFO, "INFO"},
    {LogLevel::WARNING, "WARNING"},
    {LogLevel::ERROR, "ERROR"},
    {LogLevel::CRITICAL, "CRITICAL"},
}};

}  // namespace

std::string_view log_level_name(LogLevel level) {
  for (const auto& [l, n] : kLevelNames)
    if (l == level) return n;
  // Reached for values between the named ones, such as 35.
  return "NOTSET";
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
  for (const auto& [l, n] : kLevelNames)
    if (n == name) return l;
  return std::nullopt;
}

// Handles made with the same name share one state, so a level or filter set through one applies to
// them all.
Logger::Logger(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    auto state = std::make_unique<State>();
    state->name = std::string(name);
    it = r.loggers.emplace(state->name, std::move(state)).first;
  }
  state_ = it->second.get();
}

const std::string& Logger::name() const { return state_->name; }

bool Logger::is_enabled_for(LogLevel level) const {
  int own = state_->level.load(std::memory_order_relaxed);
  // An own level replaces the overall one instead of combining with it. With overall WARNING (30),
  // INFO (20) is dropped by a logger at 0 but passes one set to DEBUG (10).
  int effective = own != 0 ? own : registry().overall.load(std::memory_order_relaxed);
  return static_cast<int>(level) >= effective;
}

void Logger::set_level(LogLevel level) const {
  state_->level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Logger::add_filter(std::shared_ptr<LogFilter> filter) const {
  std::lock_guard lock(registry().mutex);
  state_->filters.push_back(std::move(filter));
}

void Logger::log(LogLevel level, std::string_view message) const {
  if (!is_enabled_for(level)) return;
  // The record only views the message, so a handler that keeps the text after emit must copy it.
  LogRecord record{state_->name, level, message, std::chrono::system_clock::now()};
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The first filter to refuse ends the call; later filters do not see the record.
  for (const auto& f : state_->filters)
    if (!f->allow(record)) return;
  if (!r.configured) {
    if (level >= LogLevel::WARNING)
      std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return;
  }
  for (const auto& h : r.handlers) {
    if (level < h->level()) continue;
    // An output that fails must not take the caller down with it.
    try {
      h->emit(record);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "logging: %s failed: %s\n", h->describe().c_str(), e.what());
    }
  }
}

void set_log_handlers(std::vector<std::shared_ptr<LogHandler>> handlers, LogLevel overall) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Former handlers with no other owner are destroyed here under the mutex, so their destructors
  // must not log.
  r.handlers = std::move(handlers);
  r.overall.store(static_cast<int>(overall), std::memory_order_relaxed);
  // An empty list also counts as configured and ends the fallback to standard error.
  r.configured = true;
}

LogLevel overall_log_level() {
  return static_cast<LogLevel>(registry().overall.load(std::memory_order_relaxed));
}

}  // namespace morv
