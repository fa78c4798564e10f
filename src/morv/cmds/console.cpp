/*
 * Prompts for one line: the flush shows the prompt before the read blocks, and a trailing carriage
 * return is dropped.
 */
#include "morv/cmds/console.hpp"

#include <iostream>

namespace morv::cmds {

std::optional<std::string> read_answer(Console& console, std::string_view prompt) {
  console.out << prompt;
  console.out.flush();
  std::string line;
  if (!std::getline(console.in, line)) {
    console.out << "\n";
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace morv::cmds
