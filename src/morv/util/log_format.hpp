#pragma once
// The one line format of every log output:
//
//   2024-01-31T13:05:09.042 wallet morv.wallet.sync         : INFO     message
//
// local time to the millisecond, the service name, the logger name padded to
// 33 characters minus the service name's length, ": ", the level name padded
// to 8, a blank and the message. Thread-safe.

#include <string>
#include <string_view>

#include "morv/util/log.hpp"

namespace morv {

// The width that service name and logger name share.
inline constexpr std::size_t kLogNameColumns = 33;
// The width of the level column ("CRITICAL" is the longest name).
inline constexpr std::size_t kLogLevelColumns = 8;

// "%Y-%m-%dT%H:%M:%S.mmm" in local time.
std::string format_log_time(std::chrono::system_clock::time_point t);

// The whole line without the trailing newline. With `colour`, the padded
// level name is wrapped in terminal colour codes (the columns still line up on
// a terminal).
std::string format_log_line(std::string_view service_name, const LogRecord& record,
                            bool colour = false);

}  // namespace morv
