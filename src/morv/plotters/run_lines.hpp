#pragma once
// For the plotters library's own files: a child process run to its end, its
// output handed over line by line as it comes.

#include <functional>
#include <string>
#include <vector>

namespace morv::plotters {

// Runs `args` (no shell) and calls `line(text, from_stderr)` for each line
// of its standard output and error, both read at once, as they arrive. The
// child's exit code, or minus its signal number. Throws std::system_error
// when it cannot be started.
int detail_run_lines(const std::vector<std::string>& args,
                     const std::function<void(const std::string& line, bool from_stderr)>& line);

}  // namespace morv::plotters
