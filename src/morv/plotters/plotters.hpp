#pragma once
// The plotting front end, `morv plotters`: the in-process plotter morvpos
// and the outside plotter programs stravo and brontix behind one set of
// options. For an outside plotter it finds the executable, checks its
// version, resolves the plot keys, builds the argument list, runs it and
// relays its output line by line with "Progress update: " lines the
// daemon's plotting queue reads. The outside programs are not part of the
// system: only their argument lists, exit status and output are relied on.

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv/util/json.hpp"

namespace morv::plotters {

// Runs `morv plotters` with the arguments after "plotters"; what it has to
// say goes to `out`. The exit status: 0, or 1 after a failure (a plotter
// that exits non-zero or by a signal, a missing executable, a bad option).
int call_plotters(const std::filesystem::path& root, const std::vector<std::string>& args, std::ostream& out);

// The plotters folder of the root, made when missing (a file in its place
// is removed first).
std::filesystem::path get_plotters_root_path(const std::filesystem::path& root, std::ostream& out);

// "stravo" (CUDA build first) or "brontix" (the "_k34" build above k 32):
// the first candidate that exists, else the last candidate.
std::filesystem::path find_stravo(const std::filesystem::path& root);
std::filesystem::path find_brontix(const std::filesystem::path& root, int k);

// The executable's version, or what went wrong.
struct VersionQuery {
  std::optional<std::vector<std::string>> version;  // dotted parts
  std::string error;                                // "not found", or "failed" with the reason
  bool found() const { return version.has_value(); }
  std::string dotted() const;
};
VersionQuery query_version(const std::filesystem::path& executable);

// The daemon's "get_plotters": morvpos always, stravo when its version is
// known, brontix always, each an install-information object.
Json get_available_plotters(const std::filesystem::path& root);
// One line per plotter whose version is known.
void show_plotters_version(const std::filesystem::path& root, std::ostream& out);

using ProgressTable = std::vector<std::pair<std::string, double>>;
const ProgressTable& stravo_progress(const std::string& plot_type);
const ProgressTable& brontix_progress();

// Runs the plotter's argument list as a child process, relaying standard
// output (with progress lines) and standard error ("STDERR: ") line by line
// as they come, and writing the beta log when the configuration asks for
// it. The child's exit code, or minus its signal number.
int run_plotter(const std::filesystem::path& root, const std::string& plotter, const std::vector<std::string>& args,
                const ProgressTable& progress, std::ostream& out);

}  // namespace morv::plotters
