#pragma once
// Options written with two letters after one dash ("-bh", "-wp"), which the
// argument parser would read as a one-letter option with its value: they are
// rewritten to their long names for the commands that have them.

#include <string>
#include <vector>

namespace morv::cmds {

// `args` without the program name. Only the arguments after the command's
// name are rewritten, and none after "--".
std::vector<std::string> expand_two_letter_options(std::vector<std::string> args);

}  // namespace morv::cmds
