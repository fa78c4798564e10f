/*
 * Assembles a full node service from the configuration: first the network's constants, then the
 * node that uses them, the peer API over that node, and last the service that receives both. Each
 * step needs the one before it, so the order matters. The caller gets node, API and service
 * together in one FullNodeService.
 */
#include "morv/full_node/full_node_service.hpp"

#include "morv/util/config.hpp"
#include "morv/util/log.hpp"

namespace morv {

ConsensusConstants full_node_constants(const YAML::Node& section, const ConsensusConstants& constants) {
  static const Logger log("morv.full_node.full_node");
  const auto network = config_require<std::string>(section, "selected_network");
  // Copies of a YAML node share their data, so the clone keeps the addition below out of the
  // caller's configuration.
  YAML::Node overrides = YAML::Clone(section["network_overrides"]["constants"][network]);
  if (!overrides || overrides.IsNull()) overrides = YAML::Node(YAML::NodeType::Map);
  // This tests whether the key is present, not its value, so a configured height is kept.
  if (network == "testnet10" && !overrides["SOFT_FORK2_HEIGHT"]) overrides["SOFT_FORK2_HEIGHT"] = 0;
  return constants.replace_str_to_bytes(overrides, log);
}

std::unique_ptr<FullNodeService> create_full_node_service(async::Executor ex, const std::filesystem::path& root,
                                                          const YAML::Node& config,
                                                          const ConsensusConstants& constants,
                                                          bool connect_to_daemon, FullNodeServiceOptions options) {
  const YAML::Node section = config["full_node"];
  const auto network = config_require<std::string>(section, "selected_network");
  const ConsensusConstants network_constants = full_node_constants(section, constants);

  auto out = std::make_unique<FullNodeService>();
  out->node = std::make_shared<FullNode>(ex, section, root, network_constants, options.dependencies);
  out->api = options.make_peer_api ? options.make_peer_api(out->node) : std::make_shared<FullNodeAPI>(out->node);

  server::ServiceOptions o;
  o.root = root;
  o.service_name = "full_node";
  o.network_id = network;
  o.config = config;
  o.node_type = NodeType::FULL_NODE;
  o.peer_api = out->api;
  o.api_table = options.api_table ? options.api_table : &FullNodeAPI::table();
  const auto port = config_require<std::uint16_t>(section, "port");
  o.advertised_port = port;
  o.override_capabilities = std::move(options.override_capabilities);
  // A weak pointer keeps the callback from extending the node's life; once the node is gone, new
  // connections are ignored.
  std::weak_ptr<FullNode> weak = out->node;
  o.on_connect_callback = [weak](const MorvServer::Connection& c) {
    if (auto node = weak.lock()) node->on_connect(c);
  };
  if (config_require<bool>(section, "enable_upnp")) o.upnp_ports = {port};
  o.listen = true;
  o.connect_to_daemon = connect_to_daemon;
  // Without make_rpc_api, neither start_rpc_server nor rpc_port is read.
  if (options.make_rpc_api && config_require<bool>(section, "start_rpc_server")) {
    o.rpc_api = options.make_rpc_api(out->node);
    o.rpc_port = config_require<std::uint16_t>(section, "rpc_port");
  }
  // Runs after the other options are filled in, so it can override them before they move into the
  // service.
  if (options.adjust_service) options.adjust_service(o);
  out->service = std::make_unique<server::Service>(ex, out->node, std::move(o));
  return out;
}

}  // namespace morv
