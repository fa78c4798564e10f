#pragma once
// `peer`: a service's peer connections, and opening or closing one; the
// connection table that `wallet show` shares.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "morv/async/task.hpp"
#include "morv/cmds/console.hpp"
#include "morv/rpc/rpc_client.hpp"

namespace CLI {
class App;
}

namespace morv::cmds {

// True for the hosts counted as this machine ("127.0.0.1", "localhost",
// "::1", "0:0:0:0:0:0:0:1").
bool is_localhost(std::string_view host);

// Prints "Connections:", the heading and one line per connection of the
// service behind `client` (for a full-node peer a second line with its
// peak). A peer is marked trusted when its host is local or its node id
// (hex, with or without "0x") is a key of `trusted_peers` (a mapping; null
// or absent: none).
async::Task<void> print_connections(rpc::RpcClient client, YAML::Node trusted_peers, std::ostream& out);

struct PeerOptions {
  std::string service;
  std::optional<std::uint16_t> rpc_port;
  bool connections = false;
  std::string add_connection;
  std::string remove_connection;
};

// `peer SERVICE`: the listing, the addition and the removal, in that order.
int peer(const std::filesystem::path& root, const PeerOptions& options, Console& console);

void add_peer_command(CLI::App& app, const std::filesystem::path& root, Console& console,
                      std::function<int()>& action);

}  // namespace morv::cmds
