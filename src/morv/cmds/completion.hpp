#pragma once
// Shell completion of the `morv` command tree: the scripts, made from the
// tree itself, and `completion generate`, which asks the installed `morv`
// for its script.

#include <optional>
#include <string>
#include <vector>

#include "morv/cmds/console.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// "bash", "zsh", "fish".
const std::vector<std::string>& completion_shells();
// The last component of $SHELL when it is one of them.
std::optional<std::string> current_completion_shell();

// Answers _MORV_COMPLETE="{shell}_source": prints the shell's script for
// `app`. 0, or 2 for another value.
int print_completion_script(const CLI::App& app, std::string_view request, Console& console);

// Runs `morv` (found on PATH) with _MORV_COMPLETE set and passes its output
// on; 1 when it cannot be run or fails.
int print_completion_via_program(const std::string& shell, Console& console);

}  // namespace morv::cmds
