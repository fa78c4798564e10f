#pragma once
// Helpers around loggers: a filter against a message repeated too often, and
// logging of exceptions that escape a block.

#include <chrono>
#include <exception>
#include <functional>
#include <regex>
#include <string>

#include "morv/util/log.hpp"

namespace morv {

// Lets a message that matches `pattern` (at its start) through only when more
// than `min_seconds` have passed since the last one it let through; the clock
// starts when the filter is made, so the first match within that time is held
// back too. Other messages pass. `now` is a monotonic clock in seconds.
class TimedDuplicateFilter final : public LogFilter {
 public:
  TimedDuplicateFilter(const std::string& pattern, double min_seconds,
                       std::function<double()> now = {});
  bool allow(const LogRecord& record) override;

 private:
  std::regex pattern_;
  double min_seconds_;
  std::function<double()> now_;
  double last_;
};

struct LogExceptionsOptions {
  bool consume = false;
  std::string message = "Caught exception";
  LogLevel level = LogLevel::ERROR;
  // Also log the chain of nested exceptions, one per line.
  bool show_traceback = true;
};

// The exception's dynamic type, demangled ("std::runtime_error").
std::string exception_type_name(const std::exception& e);

// "{message}: {type}: {what}" (and the nested exceptions when asked).
std::string describe_caught_exception(const std::exception& e, const LogExceptionsOptions& o);

// Runs `body`; an exception of kind `E` is logged and, unless `consume`,
// passed on.
template <class E = std::exception, class F>
void log_exceptions(const Logger& log, F&& body, const LogExceptionsOptions& o = {}) {
  try {
    std::forward<F>(body)();
  } catch (const E& e) {
    log.log(o.level, describe_caught_exception(e, o));
    if (!o.consume) throw;
  }
}

}  // namespace morv
