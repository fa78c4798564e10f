#pragma once
// The harvester service: its node, peer API and service frame, built from
// a root's configuration. It does not listen for peers; it keeps its one
// farmer connected. Loop-only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "morv/consensus/constants.hpp"
#include "morv/harvester/harvester.hpp"
#include "morv/harvester/harvester_api.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/server/service.hpp"
#include "morv/util/peer_info.hpp"

namespace morv::harvester {

struct HarvesterService {
  std::shared_ptr<Harvester> node;
  std::shared_ptr<HarvesterAPI> api;
  std::unique_ptr<server::Service> service;
};

struct HarvesterServiceOptions {
  // The harvester's RPC route table, served on rpc_port when the section's
  // start_rpc_server is true; none when empty.
  std::function<std::shared_ptr<rpc::RpcApi>(std::shared_ptr<Harvester>)> make_rpc_api;
  HarvesterDependencies dependencies;
};

// `config` is the whole configuration; the `harvester` section's
// selected_network names the network (and the constants' overrides).
// Throws when a required key is missing or decompression cannot be set up.
std::unique_ptr<HarvesterService> create_harvester_service(async::Executor ex, const std::filesystem::path& root,
                                                           const YAML::Node& config,
                                                           const ConsensusConstants& constants,
                                                           std::optional<UnresolvedPeerInfo> farmer_peer,
                                                           bool connect_to_daemon = true,
                                                           HarvesterServiceOptions options = {});

}  // namespace morv::harvester
