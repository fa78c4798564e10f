/*
 * Builds a farmer from configuration in dependency order: the network's constants first, then the
 * node that uses them, the peer API over that node, and last the service frame that is given both.
 * The node is shared between these parts, and the caller receives them together in one owning
 * struct.
 */
#include "morv/farmer/farmer_service.hpp"

#include "morv/util/config.hpp"
#include "morv/util/log.hpp"

namespace morv::farmer {

std::unique_ptr<FarmerService> create_farmer_service(async::Executor ex, const std::filesystem::path& root,
                                                     const YAML::Node& config, const YAML::Node& pool_config,
                                                     const ConsensusConstants& constants, bool connect_to_daemon,
                                                     FarmerServiceOptions options) {
  static const Logger log("morv.farmer.farmer");
  const YAML::Node section = config["farmer"];
  const auto network = config_require<std::string>(section, "selected_network");
  const YAML::Node overrides = section["network_overrides"]["constants"][network];
  const ConsensusConstants network_constants = constants.replace_str_to_bytes(overrides, log);

  auto out = std::make_unique<FarmerService>();
  // Only the dependencies are moved out of options here; make_rpc_api is still needed further
  // down.
  out->node =
      std::make_shared<Farmer>(root, section, pool_config, network_constants, ex, std::move(options.dependencies));
  out->api = std::make_shared<FarmerAPI>(out->node);

  server::ServiceOptions o;
  o.root = root;
  o.service_name = "farmer";
  o.network_id = network;
  o.config = config;
  o.node_type = NodeType::FARMER;
  o.peer_api = out->api;
  o.api_table = &FarmerAPI::table();
  o.advertised_port = config_require<std::uint16_t>(section, "port");
  // The callback holds the node weakly, so it adds no owner and does nothing once the node is
  // gone.
  std::weak_ptr<Farmer> weak = out->node;
  o.on_connect_callback = [weak](const MorvServer::Connection& c) {
    if (auto node = weak.lock()) node->on_connect(c);
  };
  if (const YAML::Node peer = section["full_node_peer"]; peer && peer.IsMap()) {
    o.connect_peers.push_back(UnresolvedPeerInfo{config_require<std::string>(peer, "host"),
                                                 uint16(config_require<std::uint16_t>(peer, "port"))});
  }
  o.listen = true;
  o.connect_to_daemon = connect_to_daemon;
  // The order of the test matters: without a factory, start_rpc_server is not read and so need not
  // be in the section, and rpc_port is required only when both conditions hold.
  if (options.make_rpc_api && config_require<bool>(section, "start_rpc_server")) {
    o.rpc_api = options.make_rpc_api(out->node);
    o.rpc_port = config_require<std::uint16_t>(section, "rpc_port");
  }
  out->service = std::make_unique<server::Service>(ex, out->node, std::move(o));
  return out;
}

}  // namespace morv::farmer
