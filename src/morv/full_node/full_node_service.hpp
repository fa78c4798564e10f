#pragma once
// The full-node service: its node, peer API and service frame, built from a
// root's configuration. Loop-only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/consensus/constants.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/full_node/full_node_api.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/server/service.hpp"

namespace morv {

struct FullNodeService {
  std::shared_ptr<FullNode> node;
  std::shared_ptr<FullNodeAPI> api;
  std::unique_ptr<server::Service> service;
};

struct FullNodeServiceOptions {
  // The node's RPC route table, served on rpc_port when the section's
  // start_rpc_server is true; none when empty.
  std::function<std::shared_ptr<rpc::RpcApi>(std::shared_ptr<FullNode>)> make_rpc_api;
  std::optional<std::vector<CapabilityPair>> override_capabilities;
  FullNodeDependencies dependencies;
  // Another peer API over the node (a FullNodeAPI subclass, with its handler
  // table); FullNodeAPI and its table when empty.
  std::function<std::shared_ptr<FullNodeAPI>(std::shared_ptr<FullNode>)> make_peer_api;
  const ApiTable* api_table = nullptr;
  // Seams of the service frame for tests (peer server, TLS modes).
  std::function<void(server::ServiceOptions&)> adjust_service;
};

// The selected network's constants: `constants` with the section's
// network_overrides applied; on "testnet10" a missing SOFT_FORK2_HEIGHT is 0.
ConsensusConstants full_node_constants(const YAML::Node& section, const ConsensusConstants& constants);

// `config` is the whole configuration; the node reads its `full_node`
// section. Throws when a required key is missing.
std::unique_ptr<FullNodeService> create_full_node_service(async::Executor ex, const std::filesystem::path& root,
                                                          const YAML::Node& config,
                                                          const ConsensusConstants& constants,
                                                          bool connect_to_daemon = true,
                                                          FullNodeServiceOptions options = {});

}  // namespace morv
