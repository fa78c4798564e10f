/*
 * Assembles a timelord from the configuration, each part needing the one before it. The network's
 * overrides are applied to the constants, the node is built from the result, and the peer API, the
 * RPC API and the service frame then share that one node. A missing required key throws, so the
 * caller never gets a half-built service.
 */
#include "morv/timelord/timelord_service.hpp"

#include "morv/timelord/timelord_rpc_api.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log.hpp"

namespace morv::timelord {

std::unique_ptr<TimelordService> create_timelord_service(async::Executor ex, const std::filesystem::path& root,
                                                         const YAML::Node& config,
                                                         const ConsensusConstants& constants,
                                                         bool connect_to_daemon, TimelordDependencies dependencies) {
  static const Logger log("morv.timelord.timelord");
  const YAML::Node section = config["timelord"];
  const auto network = config_require<std::string>(section, "selected_network");
  const YAML::Node overrides = section["network_overrides"]["constants"][network];
  // The node must be built from these and not from `constants`, or it would ignore the selected
  // network's overrides.
  const ConsensusConstants network_constants = constants.replace_str_to_bytes(overrides, log);

  auto out = std::make_unique<TimelordService>();
  out->node = std::make_shared<Timelord>(root, section, network_constants, ex, dependencies);
  out->api = std::make_shared<TimelordAPI>(out->node);

  server::ServiceOptions o;
  o.root = root;
  o.service_name = "timelord";
  o.network_id = network;
  o.config = config;
  o.node_type = NodeType::TIMELORD;
  o.peer_api = out->api;
  o.api_table = &TimelordAPI::table();
  o.advertised_port = config_require<std::uint16_t>(section, "port");
  // The peer may be left out, but once it is a map both its host and port are required.
  const YAML::Node peer = section["full_node_peer"];
  if (peer && peer.IsMap()) {
    o.connect_peers.push_back(
        UnresolvedPeerInfo{config_require<std::string>(peer, "host"), uint16(config_require<std::uint16_t>(peer, "port"))});
  }
  o.listen = false;
  o.connect_to_daemon = connect_to_daemon;
  if (config_get<bool>(section, "start_rpc_server", true)) {
    o.rpc_api = std::make_shared<TimelordRpcApi>(out->node);
    o.rpc_port = config_get<std::uint16_t>(section, "rpc_port", 8557);
  }
  // The options are moved away here, so they must be complete by now.
  out->service = std::make_unique<server::Service>(ex, out->node, std::move(o));
  return out;
}

}  // namespace morv::timelord
