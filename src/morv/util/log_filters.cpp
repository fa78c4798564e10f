/*
 * Limits repeated log messages and turns caught exceptions into text. The filter keeps the time of
 * the last match it let through and relies on the logging mutex to guard it. The exception text
 * starts with the outer exception and then follows the nested chain, one line for each cause.
 */
#include "morv/util/log_filters.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/core.h>

namespace morv {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void append_nested(const std::exception& e, std::string& out, int depth) {
  // Nested chains are built by our own code; a bound keeps a cycle harmless.
  constexpr int kMaxNested = 32;
  if (depth >= kMaxNested) return;
  try {
    // Does nothing when no exception is nested in this one, which ends the recursion.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += fmt::format("\n  caused by {}: {}", exception_type_name(inner), inner.what());
    append_nested(inner, out, depth + 1);
  } catch (...) {
    out += "\n  caused by an unknown exception";
  }
}

}  // namespace

std::string exception_type_name(const std::exception& e) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(typeid(e).name());
}

// now_ must stay declared before last_, whose first value comes from calling it.
TimedDuplicateFilter::TimedDuplicateFilter(const std::string& pattern, double min_seconds,
                                           std::function<double()> now)
    : pattern_(pattern),
      min_seconds_(min_seconds),
      now_(now ? std::move(now) : std::function<double()>(steady_seconds)),
      last_(now_()) {}

bool TimedDuplicateFilter::allow(const LogRecord& record) {
  if (!std::regex_search(record.message.begin(), record.message.end(), pattern_,
                         std::regex_constants::match_continuous))
    return true;
  const double t = now_();
  // A held-back match leaves last_ alone, so a steady stream still gets through now and then: with
  // a minimum of 10 and last_ at 0, matches at 4 and 9 are held and one at 11 passes. Different
  // texts matching the pattern share this one timer.
  if (t - last_ > min_seconds_) {
    last_ = t;
    return true;
  }
  return false;
}

std::string describe_caught_exception(const std::exception& e, const LogExceptionsOptions& o) {
  std::string out = fmt::format("{}: {}: {}", o.message, exception_type_name(e), e.what());
  if (o.show_traceback) append_nested(e, out, 0);
  return out;
}

}  // namespace morv
