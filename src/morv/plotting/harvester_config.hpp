#pragma once
// The plot-related keys of the configuration's `harvester` section: the
// plot directories, the scan and decompresser settings and the refresh
// parameter, read with load_config and changed under the configuration lock,
// so that the harvester, the daemon and the command line may change them at
// once. Directory paths are stored resolved (absolute, symbolic links
// followed as far as the path exists). Blocking; thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/plotting/plot_records.hpp"

namespace morv::plotting {

// `harvester.plot_directories` as stored; empty when it holds nothing.
// Loads the configuration of `root` unless one is given.
std::vector<std::string> get_plot_directories(const std::filesystem::path& root,
                                              const std::optional<YAML::Node>& config = std::nullopt);

// Every configured directory, resolved, mapped to its plot files (below it
// too when `harvester.recursive_plot_scan`). A directory that cannot be
// resolved is logged ("Failed to resolve {directory}") and left out.
std::map<std::filesystem::path, std::vector<std::filesystem::path>> get_plot_filenames(
    const std::filesystem::path& root);

// Adds the resolved directory and returns the saved configuration. Throws
// ValueError "Path doesn't exist: {path}", "Path is not a directory: {path}"
// or "Path already added: {path}" (the resolved path).
YAML::Node add_plot_directory(const std::filesystem::path& root, const std::string& path);

// Removes the entry equal to `path` and the one equal to its resolved form,
// and stores the remaining entries resolved. An unknown path is no error.
void remove_plot_directory(const std::filesystem::path& root, const std::string& path);

// The settings a user may read and change. Absent: the key is missing
// (reading) or left as it is (updating).
struct HarvesterConfig {
  std::optional<bool> use_gpu_harvesting;
  std::optional<std::int64_t> gpu_index;
  std::optional<bool> enforce_gpu_index;
  std::optional<bool> disable_cpu_affinity;
  std::optional<std::int64_t> parallel_decompressers_count;
  std::optional<std::int64_t> decompresser_thread_count;
  std::optional<bool> recursive_plot_scan;
  std::optional<PlotsRefreshParameter> plots_refresh_parameter;
};

// As stored; the refresh parameter is always present (the default when the
// key is missing). Loads the configuration of `root` unless one is given.
HarvesterConfig get_harvester_config(const std::filesystem::path& root,
                                     const std::optional<YAML::Node>& config = std::nullopt);
// Writes every present value and saves (also when none is).
void update_harvester_config(const std::filesystem::path& root, const HarvesterConfig& changes);

// The refresh parameter of a `harvester` section's value (its missing keys
// keep their defaults), and the value written for one.
PlotsRefreshParameter refresh_parameter_from_yaml(const YAML::Node& node);
YAML::Node refresh_parameter_to_yaml(const PlotsRefreshParameter& parameter);

// Checks a plot size for plots create against the configuration's
// min_mainnet_k_size; with `override_k`, against 25.
void validate_plot_size(const std::filesystem::path& root, int k, bool override_k);

// A directory path made absolute and resolved as far as it exists (without a
// trailing separator), the form in which directories are stored.
std::filesystem::path resolve_plot_directory(const std::filesystem::path& path);

}  // namespace morv::plotting
