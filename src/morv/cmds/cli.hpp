#pragma once
// The `morv` program: the root command with its options, the command tree,
// and the exit status of a run.

#include "morv/cmds/console.hpp"

namespace morv::cmds {

// Parses `argv`, runs the chosen command and returns the exit status: 0
// after success, 1 when the command's work failed or it was refused, 2 for a
// usage error. With _MORV_COMPLETE set to "{shell}_source" prints the
// shell's completion script instead.
int run_morv(int argc, char** argv, Console& console);

}  // namespace morv::cmds
