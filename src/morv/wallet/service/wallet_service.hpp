#pragma once
// The wallet service: its node, peer API and service frame, built from a
// root's configuration. The wallet listens for no peers: it dials full
// nodes itself (its fixed `full_node_peer` and what discovery finds).
// Loop-only.

#include <filesystem>
#include <functional>
#include <memory>

#include <yaml-cpp/yaml.h>

#include "morv/consensus/constants.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/server/service.hpp"
#include "morv/wallet/node/wallet_node.hpp"
#include "morv/wallet/service/wallet_node_api.hpp"

namespace morv::keychain {
class Keychain;
}

namespace morv::wallet {

struct WalletService {
  std::shared_ptr<WalletNode> node;
  std::shared_ptr<WalletNodeAPI> api;
  std::unique_ptr<server::Service> service;
};

// The wallet's RPC routes: for now only the routes every service has
// (connections, ping, stop), under the name "morv_wallet".
class WalletCommonRpcApi final : public rpc::RpcApi {
 public:
  std::string service_name() const override { return "morv_wallet"; }
  rpc::RouteTable get_routes() override { return {}; }
};

struct WalletServiceOptions {
  // The wallet's RPC route table, served on the section's rpc_port when it
  // has one; WalletCommonRpcApi when empty.
  std::function<std::shared_ptr<rpc::RpcApi>(std::shared_ptr<WalletNode>)> make_rpc_api;
  WalletNodeDependencies dependencies;
  // Seams of the service frame for tests (peer server, TLS modes).
  std::function<void(server::ServiceOptions&)> adjust_service;
};

// The selected network's constants: `constants` with the wallet section's
// network_overrides applied.
ConsensusConstants wallet_constants(const YAML::Node& section, const ConsensusConstants& constants);

// `config` is the whole configuration; the node runs on its `wallet`
// section. `local_keychain` (kept by the caller while the service lives):
// keys come from it instead of the daemon's keychain. Throws when a
// required key is missing.
std::unique_ptr<WalletService> create_wallet_service(async::Executor ex, const std::filesystem::path& root,
                                                     const YAML::Node& config, const ConsensusConstants& constants,
                                                     keychain::Keychain* local_keychain = nullptr,
                                                     bool connect_to_daemon = true, WalletServiceOptions options = {});

}  // namespace morv::wallet
