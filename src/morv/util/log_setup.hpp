#pragma once
// Setting up a program's log outputs from its configuration's `logging`
// block (keys and defaults in docs/configuration.md). Call once at start,
// before other threads log; safe to call again (outputs are replaced).

#include <filesystem>
#include <optional>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace morv {

// The logger of the SQLite layer, held at INFO when a service logs at DEBUG
// (its statement traces would drown everything else).
inline constexpr std::string_view kSqliteLoggerName = "morv.db.sqlite";

// Outputs for `service_name` from `logging` under `root`, plus the beta log
// under `beta_root` when given.
void initialize_logging(std::string_view service_name, const YAML::Node& logging,
                        const std::filesystem::path& root,
                        const std::optional<std::filesystem::path>& beta_root = std::nullopt);

// The section's `logging` block (the top-level one for "daemon"), with the
// beta log when `beta.enabled`, under the default root.
void initialize_service_logging(std::string_view service_name, const YAML::Node& config);

// The beta log's block: "<full version>/morv-blockchain/beta.log" at DEBUG,
// 100 files of 100 MiB, gzip.
YAML::Node get_beta_logging_config();

}  // namespace morv
