/*
 * Assembles the data layer process from its configuration: a node, the peer API wrapped around it
 * and the service that runs them. The node is built first because the API, the optional RPC API
 * and the service all take it, and the service comes last because it consumes the finished
 * options. The caller owns the returned bundle.
 */
#include "morv/data_layer/service/data_layer_service.hpp"

#include "morv/rpc/rpc_tls.hpp"
#include "morv/util/config.hpp"

namespace morv::data_layer {

// The table has no entries. Being static, it outlives every service that keeps its address.
const ApiTable& DataLayerAPI::table() {
  static const ApiTable empty;
  return empty;
}

std::unique_ptr<DataLayerService> create_data_layer_service(async::Executor ex, const std::filesystem::path& root,
                                                            const YAML::Node& config,
                                                            std::optional<std::vector<std::string>> downloaders,
                                                            std::optional<std::vector<std::string>> uploaders,
                                                            bool connect_to_daemon, DataLayerServiceOptions options) {
  const YAML::Node section = config["data_layer"];
  const auto network = config_require<std::string>(section, "selected_network");
  const auto self_hostname = config_require<std::string>(config, "self_hostname");
  const auto wallet_port = config_require<std::uint16_t>(section["wallet_peer"], "port");
  const WalletLocation wallet = options.wallet ? *options.wallet : WalletLocation{root, config};
  // Captures by value because the node may call the factory after this function has returned. The
  // TLS files are looked up at each call, from the wallet's root and config, which may differ from
  // ours.
  WalletClientFactory make_wallet = [self_hostname, wallet_port, wallet] {
    return std::make_unique<WalletRpcClient>(self_hostname, wallet_port, rpc::rpc_tls_files(wallet.root, wallet.config));
  };

  auto out = std::make_unique<DataLayerService>();
  out->node = std::make_shared<DataLayer>(ex, root, section, std::move(make_wallet),
                                          downloaders ? std::move(*downloaders) : std::vector<std::string>{},
                                          uploaders ? std::move(*uploaders) : std::vector<std::string>{},
                                          std::move(options.name), std::move(options.dependencies));
  out->api = std::make_shared<DataLayerAPI>(out->node);

  server::ServiceOptions o;
  o.root = root;
  o.service_name = "data_layer";
  o.network_id = network;
  o.config = config;
  o.node_type = morv::NodeType::DATA_LAYER;
  o.peer_api = out->api;
  o.api_table = &DataLayerAPI::table();
  o.advertised_port = config_require<std::uint16_t>(section, "port");
  o.listen = false;
  o.connect_to_daemon = connect_to_daemon;
  o.max_request_body_size = config_get<std::size_t>(section, "rpc_server_max_request_body_size", 26214400);
  // RPC is set up only when the caller supplies a factory and the port is configured and not null.
  if (options.make_rpc_api && section["rpc_port"] && !section["rpc_port"].IsNull()) {
    o.rpc_api = options.make_rpc_api(out->node);
    o.rpc_port = config_require<std::uint16_t>(section, "rpc_port");
  }
  out->service = std::make_unique<server::Service>(ex, out->node, std::move(o));
  return out;
}

}  // namespace morv::data_layer
