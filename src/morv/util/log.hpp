#pragma once
// Named loggers and the process-wide list of log outputs.
//
// A `Logger` is a cheap handle to a named logger that lives for the whole
// process. Records at or above a logger's effective level pass its filters and
// then go to every output (`LogHandler`) whose own level they reach. Until
// outputs are installed (`set_log_handlers`), warnings and worse go to standard
// error so that nothing important is lost before logging is configured.
//
// Thread-safety: every function here may be called from any thread. Outputs
// are called one record at a time under a process-wide mutex, so a handler
// needs no lock of its own against other threads of this process.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace morv {

enum class LogLevel : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" ("NOTSET" for NOTSET).
std::string_view log_level_name(LogLevel level);

// The level of an upper-case level name; nothing for any other text.
std::optional<LogLevel> parse_log_level(std::string_view name);

struct LogRecord {
  std::string_view logger_name;
  LogLevel level;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// Decides whether a record may pass. Called under the logging mutex.
class LogFilter {
 public:
  virtual ~LogFilter() = default;
  virtual bool allow(const LogRecord& record) = 0;
};

// One output of the log. `emit` is called under the logging mutex.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  LogLevel level() const { return level_; }
  void set_level(LogLevel level) { level_ = level; }
  virtual void emit(const LogRecord& record) = 0;
  // A short text naming the output, for messages about it.
  virtual std::string describe() const = 0;

 private:
  LogLevel level_ = LogLevel::NOTSET;
};

class Logger {
 public:
  explicit Logger(std::string_view name);

  const std::string& name() const;
  bool is_enabled_for(LogLevel level) const;
  // NOTSET makes the logger follow the overall level again.
  void set_level(LogLevel level) const;
  void add_filter(std::shared_ptr<LogFilter> filter) const;

  void log(LogLevel level, std::string_view message) const;

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    log_formatted(LogLevel::DEBUG, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    log_formatted(LogLevel::INFO, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const {
    log_formatted(LogLevel::WARNING, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    log_formatted(LogLevel::ERROR, f, std::forward<A>(a)...);
  }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) const {
    log_formatted(LogLevel::CRITICAL, f, std::forward<A>(a)...);
  }

  struct State;

 private:
  template <class... A>
  void log_formatted(LogLevel level, fmt::format_string<A...> f, A&&... a) const {
    if (is_enabled_for(level)) log(level, fmt::format(f, std::forward<A>(a)...));
  }

  State* state_;  // owned by the process-wide registry, never freed
};

// Replaces every output and the overall level (the level of loggers that have
// none of their own).
void set_log_handlers(std::vector<std::shared_ptr<LogHandler>> handlers, LogLevel overall);

// The overall level; WARNING until `set_log_handlers` says otherwise.
LogLevel overall_log_level();

}  // namespace morv
