#pragma once
// `configure`: rewrites a fixed set of configuration keys, in a fixed order,
// under the configuration lock, and the network switch between the main and
// the test network. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "morv/cmds/console.hpp"

namespace morv::cmds {

// The networks the switch knows.
struct NetworkDefaults {
  std::string_view name;
  std::uint16_t port;
  std::string_view introducer_host;
  std::string_view dns_introducer_host;
  std::string_view bootstrap_host;
};
const NetworkDefaults& mainnet_defaults();
const NetworkDefaults& testnet_defaults();

// The options as given on the command line (text, checked when applied).
struct ConfigureOptions {
  std::optional<std::string> set_node_introducer;
  std::optional<std::string> set_farmer_peer;
  std::optional<std::string> set_fullnode_port;
  std::optional<std::string> set_harvester_port;
  std::optional<std::string> set_log_level;
  std::optional<std::string> enable_upnp;
  std::optional<std::string> set_outbound_peer_count;
  std::optional<std::string> set_peer_count;
  std::optional<std::string> testnet;
  std::optional<std::string> peer_connect_timeout;
  std::optional<std::string> crawler_db_path;
  std::optional<std::int64_t> crawler_minimum_version_count;
  std::optional<std::string> seeder_domain_name;
  std::optional<std::string> seeder_nameserver;

  bool any() const;
};

// "HOST:PORT" split at the last colon; nothing when there is no colon or
// the port is not a number in 0..65535.
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text);

// Switches `config` to the network in place.
void switch_network(YAML::Node& config, const NetworkDefaults& network);

// Applies the options in their fixed order and saves when anything changed.
// An integer option that does not parse throws CommandRefused before
// anything is saved; a HOST:PORT without a usable port prints its format
// message, changes nothing for that option and makes the command fail
// (CommandFailed after the save of the rest).
void configure(const std::filesystem::path& root, const ConfigureOptions& options, Console& console);

}  // namespace morv::cmds
