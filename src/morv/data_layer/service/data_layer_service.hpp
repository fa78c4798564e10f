#pragma once
// The data-layer service: its node, its peer API (no message handlers) and
// the service frame around them, built from a root's configuration. It
// listens for no peers; its route table is served on `rpc_port` when the
// `data_layer` section has one. Loop-only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/data_layer/service/data_layer.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/server/api_table.hpp"
#include "morv/server/service.hpp"

namespace morv::data_layer {

class DataLayerAPI final : public PeerApi {
 public:
  explicit DataLayerAPI(std::shared_ptr<DataLayer> data_layer) : data_layer_(std::move(data_layer)) {}
  // Ready once the service created a store.
  bool api_ready() const override { return data_layer_->initialized(); }
  const Logger& log() const { return data_layer_->log(); }
  // The handler table: empty, the service answers no peer messages.
  static const ApiTable& table();

 private:
  std::shared_ptr<DataLayer> data_layer_;
};

struct DataLayerService {
  std::shared_ptr<DataLayer> node;
  std::shared_ptr<DataLayerAPI> api;
  std::unique_ptr<server::Service> service;
};

// Where the wallet's RPC certificates come from: an in-process wallet's
// root and whole configuration.
struct WalletLocation {
  std::filesystem::path root;
  YAML::Node config;
};

struct DataLayerServiceOptions {
  // The route table served on rpc_port; none when empty.
  std::function<std::shared_ptr<rpc::RpcApi>(std::shared_ptr<DataLayer>)> make_rpc_api;
  // Absent: the wallet shares this service's root and configuration.
  std::optional<WalletLocation> wallet;
  std::string name;  // the logger's name; empty: the module's own
  DataLayerDependencies dependencies;
};

// `config` is the whole configuration. Absent plugin lists are empty. The
// wallet client dials self_hostname at the section's wallet_peer port and is
// made when the service starts. Throws when a required key is missing.
std::unique_ptr<DataLayerService> create_data_layer_service(async::Executor ex, const std::filesystem::path& root,
                                                            const YAML::Node& config,
                                                            std::optional<std::vector<std::string>> downloaders,
                                                            std::optional<std::vector<std::string>> uploaders,
                                                            bool connect_to_daemon = true,
                                                            DataLayerServiceOptions options = {});

}  // namespace morv::data_layer
