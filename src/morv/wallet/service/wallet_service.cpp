/*
 * Assembles the wallet in dependency order: the node first, then the peer API around it, then the
 * service frame that is given both. The node runs on constants prepared by wallet_constants, while
 * the frame's settings are read from the same wallet section.
 */
#include "morv/wallet/service/wallet_service.hpp"

#include "morv/util/config.hpp"
#include "morv/util/log.hpp"

namespace morv::wallet {

ConsensusConstants wallet_constants(const YAML::Node& section, const ConsensusConstants& constants) {
  static const Logger log("morv.wallet.wallet_node");
  const auto network = config_require<std::string>(section, "selected_network");
  // YAML nodes are handles to shared data, so the clone keeps later changes to the overrides out
  // of the caller's configuration. A null entry for the network becomes an empty map.
  YAML::Node overrides = YAML::Clone(section["network_overrides"]["constants"][network]);
  if (!overrides || overrides.IsNull()) overrides = YAML::Node(YAML::NodeType::Map);
  return constants.replace_str_to_bytes(overrides, log);
}

std::unique_ptr<WalletService> create_wallet_service(async::Executor ex, const std::filesystem::path& root,
                                                     const YAML::Node& config, const ConsensusConstants& constants,
                                                     keychain::Keychain* local_keychain, bool connect_to_daemon,
                                                     WalletServiceOptions options) {
  const YAML::Node section = config["wallet"];
  const auto network = config_require<std::string>(section, "selected_network");

  auto out = std::make_unique<WalletService>();
  // Must precede the move of the dependencies below. It replaces whatever the caller had put
  // there, even when the argument is null.
  options.dependencies.local_keychain = local_keychain;
  out->node = std::make_shared<WalletNode>(
      ex, section, root, std::make_shared<const ConsensusConstants>(wallet_constants(section, constants)),
      std::move(options.dependencies));
  out->api = std::make_shared<WalletNodeAPI>(out->node);

  server::ServiceOptions o;
  o.root = root;
  o.service_name = "wallet";
  o.network_id = network;
  o.config = config;
  o.is_wallet = true;
  o.node_type = NodeType::WALLET;
  o.peer_api = out->api;
  o.api_table = &WalletNodeAPI::table();
  o.advertised_port = config_require<std::uint16_t>(section, "port");
  // The callback holds the node weakly, so it does not prolong the node's life; a connection
  // reported after the node is gone is ignored.
  std::weak_ptr<WalletNode> weak = out->node;
  o.on_connect_callback = [weak](const MorvServer::Connection& c) {
    if (auto node = weak.lock()) node->on_connect(c);
  };
  // Anything but a map means no fixed peer, but a map must have both host and port.
  if (const YAML::Node peer = section["full_node_peer"]; peer && peer.IsMap()) {
    o.connect_peers.push_back(UnresolvedPeerInfo{config_require<std::string>(peer, "host"),
                                                 uint16(config_require<std::uint16_t>(peer, "port"))});
  }
  o.listen = false;
  o.connect_to_daemon = connect_to_daemon;
  // Without an rpc_port no RPC API is created, and make_rpc_api is not called.
  if (const YAML::Node port = section["rpc_port"]; port && !port.IsNull()) {
    o.rpc_api = options.make_rpc_api ? options.make_rpc_api(out->node) : std::make_shared<WalletCommonRpcApi>();
    o.rpc_port = port.as<std::uint16_t>();
  }
  // Runs after every field is set and before the options are moved into the service, so its
  // changes win.
  if (options.adjust_service) options.adjust_service(o);
  out->service = std::make_unique<server::Service>(ex, out->node, std::move(o));
  return out;
}

}  // namespace morv::wallet
