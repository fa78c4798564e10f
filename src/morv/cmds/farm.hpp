#pragma once
// `farm summary`, `farm challenges` and `netspace`: what the farmer, its
// harvesters, the full node and the wallet say about farming, and a
// network-space estimate between two blocks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "morv/cmds/console.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

struct FarmSummaryOptions {
  std::optional<std::uint16_t> rpc_port;  // full node
  std::optional<std::uint16_t> wallet_rpc_port;
  std::optional<std::uint16_t> harvester_rpc_port;  // accepted, not used
  std::optional<std::uint16_t> farmer_rpc_port;
};

// Seconds between transaction blocks over the last 500 heights.
inline constexpr double kFallbackBlockTime = 18.75;

int farm_summary(const std::filesystem::path& root, const FarmSummaryOptions& options, Console& console);
// The farmer's cached signage points, newest first; `limit` 0: all.
int farm_challenges(const std::filesystem::path& root, std::optional<std::uint16_t> farmer_rpc_port,
                    std::uint32_t limit, Console& console);

struct NetspaceOptions {
  std::optional<std::uint16_t> rpc_port;
  std::string delta_block_height = "4608";
  std::string start;  // a header hash; empty: the peak
};
int netspace(const std::filesystem::path& root, const NetspaceOptions& options, Console& console);

void add_farm_commands(CLI::App& app, const std::filesystem::path& root, Console& console,
                       std::function<int()>& action);

}  // namespace morv::cmds
