#pragma once
// Human-readable sizes and durations for the command line, and the yes/no
// prompt. Thread-safe apart from the streams handed to prompt_yes_no.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace morv {

// "1.000 GiB" for 2^30: three decimals in the largest unit from MiB to YiB
// that keeps the number below 1024 (MiB at least, YiB at most); with
// `effective` the unit gets an "e" ("1.000 GiBe"). "Invalid" when negative.
std::string format_bytes(__int128 bytes, bool effective = false);

// "1 hour and 30 minutes": the largest unit (year 525600 minutes, month
// 43800, week 10080, day 1440, hour, minute) and, when there is at least one,
// the count of the next smaller unit in the remainder. "Now" for 0,
// "Unknown" when negative.
std::string format_minutes(std::int64_t minutes);

// Writes `prompt` and " (y/n): " and reads lines until one starts, after
// trimming and lower-casing, with y (true) or n (false). Throws
// std::runtime_error when the input ends first.
bool prompt_yes_no(std::string_view prompt, std::istream& in, std::ostream& out);
bool prompt_yes_no(std::string_view prompt);  // on standard input and output

}  // namespace morv
