/*
 * Assembles a harvester service from the configuration: network constants first, then the node,
 * the peer API on top of it, and last the service that runs both. The node is shared by the API,
 * the service and the optional RPC API, so they act on the same harvester.
 */
#include "morv/harvester/harvester_service.hpp"

#include "morv/util/config.hpp"
#include "morv/util/log.hpp"

namespace morv::harvester {

std::unique_ptr<HarvesterService> create_harvester_service(async::Executor ex, const std::filesystem::path& root,
                                                           const YAML::Node& config,
                                                           const ConsensusConstants& constants,
                                                           std::optional<UnresolvedPeerInfo> farmer_peer,
                                                           bool connect_to_daemon, HarvesterServiceOptions options) {
  static const Logger log("morv.harvester.harvester");
  const YAML::Node section = config["harvester"];
  const auto network = config_require<std::string>(section, "selected_network");
  const YAML::Node overrides = section["network_overrides"]["constants"][network];
  const ConsensusConstants network_constants = constants.replace_str_to_bytes(overrides, log);

  auto out = std::make_unique<HarvesterService>();
  out->node = std::make_shared<Harvester>(root, section, network_constants, ex, options.dependencies);
  out->api = std::make_shared<HarvesterAPI>(out->node);

  server::ServiceOptions o;
  o.root = root;
  o.service_name = "harvester";
  o.network_id = network;
  o.config = config;
  o.node_type = NodeType::HARVESTER;
  o.peer_api = out->api;
  // The table is a function-local static, so this pointer stays valid until the program exits.
  o.api_table = &HarvesterAPI::table();
  o.advertised_port = config_require<std::uint16_t>(section, "port");
  // The callback holds the node weakly, so it does not extend the node's life; once the node is
  // gone a new connection is ignored.
  std::weak_ptr<Harvester> weak = out->node;
  o.on_connect_callback = [weak](const MorvServer::Connection& c) {
    if (auto node = weak.lock()) node->on_connect(c);
  };
  if (farmer_peer) o.connect_peers.push_back(*farmer_peer);
  o.listen = false;
  o.connect_to_daemon = connect_to_daemon;
  // The port is read only when an RPC API is wanted, so a section with start_rpc_server false
  // needs no rpc_port.
  if (options.make_rpc_api && config_require<bool>(section, "start_rpc_server")) {
    o.rpc_api = options.make_rpc_api(out->node);
    o.rpc_port = config_require<std::uint16_t>(section, "rpc_port");
  }
  out->service = std::make_unique<server::Service>(ex, out->node, std::move(o));
  return out;
}

}  // namespace morv::harvester
