#pragma once
// Making plots with the in-process plotter. Blocking; one call at a time per
// final directory.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <vector>

#include "morv/crypto/bls/elements.hpp"
#include "morv/plotting/plot_keys.hpp"
#include "morv/plotting/plot_records.hpp"

namespace morv::plotting {

struct CreatedPlots {
  std::map<bytes32, std::filesystem::path> created;   // plot id to path, written by this call
  std::map<bytes32, std::filesystem::path> existing;  // plot id to path, already there (left untouched)
};

// Makes `params.num` plots of size `params.size` in `params.final_dir` for
// `keys` (a pool key or a pool contract address). Each plot gets a fresh
// master key from 32 random bytes, or the next of `plot_master_keys` (which
// must then hold exactly `params.num` keys: the same keys give the same plots).
// Without `use_datetime` the file names carry no date, so that the same keys
// give the same names on every run. A plot whose file exists is not made
// again. Temporary directories this call created are removed at the end.
//
// The plotter's progress lines, ending with `Renamed final file from "..."
// to "..."` per plot, go to `plotter_output` (standard output when null);
// the plotting queue of the daemon reads them there. The plotter's own
// failures end the call with its exception.
CreatedPlots create_plots(const Params& params, const PlotKeys& keys, bool use_datetime = true,
                          const std::optional<std::vector<bls::PrivateKey>>& plot_master_keys = std::nullopt,
                          std::ostream* plotter_output = nullptr);

// The built-in plotter as the command line runs it, for `plots create` and
// the plotting front end alike: the size check (its text on `out` and 1 on
// refusal, before anything is made), then the keys from `resolve_keys`, the
// plots (progress on `out`) and, unless `exclude_final_dir`, the final
// directory added to the harvester's list (a refusal there is printed, not
// a failure). Returns the command's exit status.
int create_plots_command(const std::filesystem::path& root, const Params& params, bool override_k,
                         bool exclude_final_dir, const std::function<PlotKeys()>& resolve_keys, std::ostream& out);

}  // namespace morv::plotting
