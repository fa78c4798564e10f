#pragma once
// Beta test mode: the hidden `beta` group that turns on the extra logs and
// system metrics under a beta root, and the warning `start` and `stop` show
// while it is on. Blocking.

#include <filesystem>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "morv/cmds/console.hpp"

namespace morv::cmds {

inline constexpr int kDefaultMetricsLogInterval = 5;
inline constexpr int kMinMetricsLogInterval = 1;
inline constexpr int kMaxMetricsLogInterval = 30;
inline constexpr int kBetaPromptAttempts = 3;

// MORV_BETA_ROOT, else ~/morv-beta-test (home expanded, absolute).
std::filesystem::path default_beta_root_path();

// Prints the beta warning while `beta.enabled` is true.
void warn_if_beta_enabled(const YAML::Node& config, std::ostream& out);

// The commands; refusals throw CommandRefused with the text to show.
void beta_configure(const std::filesystem::path& root, const std::optional<std::string>& path,
                    const std::optional<int>& interval, Console& console);
void beta_enable(const std::filesystem::path& root, bool force, const std::optional<std::string>& path,
                 Console& console);
void beta_disable(const std::filesystem::path& root, Console& console);
void beta_status(const std::filesystem::path& root, Console& console);
void beta_prepare_submission(const std::filesystem::path& root, Console& console);

}  // namespace morv::cmds
