#pragma once
// The timelord service: its node, peer API and service frame, built from a
// root's configuration. It listens for no peers; it keeps its full node
// (`full_node_peer`) connected and serves VDF clients on `vdf_server`.
// Loop-only.

#include <filesystem>
#include <memory>

#include <yaml-cpp/yaml.h>

#include "morv/consensus/constants.hpp"
#include "morv/server/service.hpp"
#include "morv/timelord/timelord.hpp"
#include "morv/timelord/timelord_api.hpp"

namespace morv::timelord {

struct TimelordService {
  std::shared_ptr<Timelord> node;
  std::shared_ptr<TimelordAPI> api;
  std::unique_ptr<server::Service> service;
};

// `config` is the whole configuration; the `timelord` section's
// selected_network names the network (and the constants' overrides). The
// RPC server (TimelordRpcApi) runs on rpc_port unless start_rpc_server is
// false. Throws when a required key is missing.
std::unique_ptr<TimelordService> create_timelord_service(async::Executor ex, const std::filesystem::path& root,
                                                         const YAML::Node& config,
                                                         const ConsensusConstants& constants,
                                                         bool connect_to_daemon = true,
                                                         TimelordDependencies dependencies = {});

}  // namespace morv::timelord
