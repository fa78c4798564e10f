#pragma once
// The configuration file's lock and reads of the file for tasks on the event
// loop. Waiting for the lock never blocks the loop, and it logs a warning every
// 10 s, so that a stuck holder in another process is visible instead of
// freezing the service. Otherwise the same as load_config and friends
// (morv/util/config.hpp).

#include <filesystem>
#include <optional>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "morv/async/task.hpp"
#include "morv/util/config.hpp"

namespace morv::async {

// How often a task still waiting for the configuration lock says so.
inline constexpr std::chrono::seconds kConfigLockWarnInterval{10};

Task<Lockfile> lock_config_async(std::filesystem::path root, std::filesystem::path filename);

Task<LockedConfig> lock_and_load_config_async(std::filesystem::path root,
                                              std::filesystem::path filename,
                                              bool fill_missing_services = false);

// Like load_config, except that a missing file always throws
// ConfigNotFoundError (a service on its loop does not end the process here).
Task<YAML::Node> load_config_async(std::filesystem::path root, std::filesystem::path filename,
                                   std::optional<std::string> section = std::nullopt,
                                   bool fill_missing_services = false);

}  // namespace morv::async
