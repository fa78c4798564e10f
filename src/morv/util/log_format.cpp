/*
 * Builds the text line for a log record from its time, service name, logger name, level and
 * message. Colour, when asked for, goes around the level column only.
 */
#include "morv/util/log_format.hpp"

#include <time.h>

#include <fmt/format.h>

namespace morv {

namespace {

std::string_view colour_of(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "\x1b[36m";  // cyan
    case LogLevel::INFO:
      return "\x1b[32m";  // green
    case LogLevel::WARNING:
      return "\x1b[33m";  // yellow
    case LogLevel::ERROR:
      return "\x1b[31m";  // red
    case LogLevel::CRITICAL:
      return "\x1b[1;31m";  // bold red
    default:
      return "";
  }
}

constexpr std::string_view kColourReset = "\x1b[0m";

}  // namespace

std::string format_log_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  // floor rounds down even before the epoch, so the milliseconds stay within 0 to 999: -0.25 s
  // gives second -1 and 750 ms.
  const auto secs = floor<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm local;
  // The _r form fills our own struct instead of a buffer shared between threads.
  localtime_r(&tt, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return fmt::format("{}.{:03d}", std::string_view(buf, n), millis);
}

std::string format_log_line(std::string_view service_name, const LogRecord& record, bool colour) {
  // The comparison keeps the unsigned subtraction from wrapping. A service name of 6 characters
  // leaves 27 for the logger name; a longer logger name is not cut but pushes the rest to the
  // right.
  const std::size_t name_width =
      service_name.size() >= kLogNameColumns ? 0 : kLogNameColumns - service_name.size();
  // Padded before the colour codes are added, since their characters would otherwise count towards
  // the width.
  const std::string level =
      fmt::format("{:<{}}", log_level_name(record.level), kLogLevelColumns);
  const std::string time = format_log_time(record.time);
  if (colour)
    return fmt::format("{} {} {:<{}}: {}{}{} {}", time, service_name, record.logger_name,
                       name_width, colour_of(record.level), level, kColourReset,
                       record.message);
  return fmt::format("{} {} {:<{}}: {} {}", time, service_name, record.logger_name, name_width,
                     level, record.message);
}

}  // namespace morv
