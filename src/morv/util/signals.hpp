#pragma once
// Process-wide signal settings every program makes at its start.

namespace morv {

// Writes to a closed pipe or socket fail with EPIPE instead of ending the
// process: a reader that went away (the command line after the daemon's
// first line, a dropped peer) must never kill a program. Children keep the
// setting across exec.
void ignore_sigpipe();

}  // namespace morv
