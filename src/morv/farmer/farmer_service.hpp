#pragma once
// The farmer service: its node, peer API and service frame, built from a
// root's configuration. It listens for harvesters and keeps its full node
// connected. Loop-only.

#include <filesystem>
#include <functional>
#include <memory>

#include <yaml-cpp/yaml.h>

#include "morv/consensus/constants.hpp"
#include "morv/farmer/farmer.hpp"
#include "morv/farmer/farmer_api.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/server/service.hpp"

namespace morv::farmer {

struct FarmerService {
  std::shared_ptr<Farmer> node;
  std::shared_ptr<FarmerAPI> api;
  std::unique_ptr<server::Service> service;
};

struct FarmerServiceOptions {
  // The farmer's RPC route table, served on rpc_port when the section's
  // start_rpc_server is true; none when empty.
  std::function<std::shared_ptr<rpc::RpcApi>(std::shared_ptr<Farmer>)> make_rpc_api;
  FarmerDependencies dependencies;  // a local keychain, a clock
};

// `config` is the whole configuration, `pool_config` its `pool` section.
// The `farmer` section's full_node_peer, when present, is kept connected.
// Throws when a required key is missing.
std::unique_ptr<FarmerService> create_farmer_service(async::Executor ex, const std::filesystem::path& root,
                                                     const YAML::Node& config, const YAML::Node& pool_config,
                                                     const ConsensusConstants& constants,
                                                     bool connect_to_daemon = true,
                                                     FarmerServiceOptions options = {});

}  // namespace morv::farmer
