/*
 * Formats byte counts and minute counts for people and asks yes/no questions on a pair of streams.
 * Both formatters walk a table of units, sizes upward from MiB and durations downward from years.
 */
#include "morv/util/human_format.hpp"

#include <fmt/format.h>

#include <cctype>
#include <iostream>
#include <stdexcept>

namespace morv {

std::string format_bytes(__int128 bytes, bool effective) {
  if (bytes < 0) return "Invalid";
  constexpr const char* kUnits[] = {"MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  constexpr std::size_t kLast = std::size(kUnits) - 1;
  double value = static_cast<double>(bytes) / 1024 / 1024;
  std::size_t unit = 0;
  // 2^31 bytes start as 2048 MiB and take one step to 2.000 GiB; at YiB the loop stops, however
  // large the value.
  while (value >= 1024 && unit < kLast) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.3f} {}{}", value, kUnits[unit], effective ? "e" : "");
}

std::string format_minutes(std::int64_t minutes) {
  if (minutes == 0) return "Now";
  if (minutes < 0) return "Unknown";
  struct Unit {
    const char* name;
    std::int64_t minutes;
  };
  constexpr Unit kUnits[] = {{"year", 525600}, {"month", 43800}, {"week", 10080},
                             {"day", 1440},    {"hour", 60},      {"minute", 1}};
  auto count_text = [](std::int64_t count, const char* name) {
    return fmt::format("{} {}{}", count, name, count > 1 ? "s" : "");
  };
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    const std::int64_t count = minutes / kUnits[i].minutes;
    if (count < 1) continue;
    std::string text = count_text(count, kUnits[i].name);
    if (i + 1 < std::size(kUnits)) {
      // Only the next smaller unit is looked at and the rest is dropped: 1500 minutes give 1 day
      // and 1 hour, 1445 just 1 day.
      const std::int64_t rest = (minutes % kUnits[i].minutes) / kUnits[i + 1].minutes;
      if (rest >= 1) text += " and " + count_text(rest, kUnits[i + 1].name);
    }
    return text;
  }
  return "Now";  // unreachable: every positive count has at least a minute
}

bool prompt_yes_no(std::string_view prompt, std::istream& in, std::ostream& out) {
  for (;;) {
    out << prompt << " (y/n): " << std::flush;
    std::string line;
    // Without this throw, ended input would make the loop ask for ever.
    if (!std::getline(in, line)) throw std::runtime_error("no answer: the input ended");
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size()) continue;
    // Just the first non-blank character counts, so Yes and yeah both pass as y; other answers ask
    // again.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    if (c == 'y') return true;
    if (c == 'n') return false;
  }
}

bool prompt_yes_no(std::string_view prompt) { return prompt_yes_no(prompt, std::cin, std::cout); }

}  // namespace morv
