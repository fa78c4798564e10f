#pragma once
// The common frame of every node program: it owns the peer server, the node
// object, the optional RPC server with its daemon link, the task that keeps
// configured peers connected and the UPnP port mapping, and runs them under
// the service's run lock, starting and stopping them in a fixed order.
//
// Several services may share one process and one event loop (tests do);
// process-wide signal handling is installed only on request
// (`setup_process_global_state`).
//
// Loop-only: made, used and destroyed on the service's event loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/task.hpp"
#include "morv/protocols/node_type.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/server/api_table.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/peer_server.hpp"
#include "morv/util/peer_info.hpp"

namespace morv::rpc {
class RpcServer;
}

namespace morv::server {

class UpnpGateway;

// The node object of a service.
class ServiceNode {
 public:
  virtual ~ServiceNode() = default;
  virtual async::Task<void> start() = 0;
  virtual void close() = 0;
  virtual async::Task<void> await_closed() = 0;
  // Hands the node its peer server (a MorvServer, unless a test put a
  // stand-in in its place); false when the node takes none.
  virtual bool set_server(PeerServer&) { return false; }
  // Called once for every peer connection that closed.
  virtual void on_disconnect(const std::shared_ptr<WSMorvConnection>&) {}
  // A crawler takes no inbound links and drops its links quickly.
  virtual bool is_crawler() const { return false; }
  virtual void set_state_changed_callback(rpc::StateChangedCallback) {}
  // Adds the node's own fields to a connection's entry in the RPC route
  // `/get_connections` (a full node adds the peer's announced peak).
  virtual void describe_connection(const WSMorvConnection&, JsonObject&) const {}

  // Set while the service is stopping: node loops end when they see it.
  bool shut_down = false;
};

// The top-level settings a service needs; read before anything starts.
struct ServiceSettings {
  double ping_interval = 0;
  std::string self_hostname;
  std::uint16_t daemon_port = 0;
  bool prefer_ipv6 = false;
  int inbound_rate_limit_percent = 0;
  int outbound_rate_limit_percent = 0;
};

// Share of the outbound rate table a wallet may use, whatever the top-level
// setting: a wallet mostly asks and seldom serves.
inline constexpr int kWalletOutboundRateLimitPercent = 60;

// Reads `ping_interval`, `self_hostname`, `daemon_port` (all required),
// `prefer_ipv6`, and the rate percentages (required, non-zero; a wallet's
// inbound one from its own section when set there, its outbound one fixed).
// Throws std::invalid_argument naming the missing or zero key.
ServiceSettings read_service_settings(const YAML::Node& config, const std::string& service_name, bool is_wallet);

// Resolves a host to a peer address (IPv6 first when asked); throws.
using Resolver = std::function<async::Task<PeerInfo>(std::string host, std::uint16_t port, bool prefer_ipv6)>;
// `resolve` (network.hpp) with the port added.
async::Task<PeerInfo> resolve_host(std::string host, std::uint16_t port, bool prefer_ipv6);

struct ServiceOptions;
// Builds the peer server from the settings and the service's section.
using PeerServerFactory = std::function<std::shared_ptr<PeerServer>(const ServiceSettings&, const YAML::Node& section)>;

struct ServiceOptions {
  // Pause between rounds of the redial task.
  static constexpr auto kReconnectRetry = std::chrono::seconds(3);

  std::filesystem::path root;
  std::string service_name;  // the configuration section and run lock name
  std::string network_id;
  YAML::Node config;         // the whole configuration
  bool is_wallet = false;
  // The peer side: this service's type, its peer API and handler table (the
  // table must outlive the service), the port it advertises (0: any, the
  // real one once listening) and the capabilities it advertises
  // (default_capabilities() unless overridden).
  NodeType node_type = NodeType::FULL_NODE;
  std::shared_ptr<PeerApi> peer_api;
  const ApiTable* api_table = nullptr;
  std::uint16_t advertised_port = 0;
  std::optional<std::vector<CapabilityPair>> override_capabilities;
  // Runs for every accepted peer link.
  MorvServer::ConnectionCallback on_connect_callback;
  std::vector<std::uint16_t> upnp_ports;
  std::vector<UnresolvedPeerInfo> connect_peers;
  // The RPC route table and port; no RPC server when `rpc_api` is null.
  std::shared_ptr<rpc::RpcApi> rpc_api;
  std::uint16_t rpc_port = 0;
  rpc::ConnectionControl* rpc_connections = nullptr;
  bool connect_to_daemon = true;
  std::optional<std::size_t> max_request_body_size;
  bool listen = true;
  // Seams for tests; defaults are the system's.
  Resolver resolver = resolve_host;
  std::function<std::unique_ptr<UpnpGateway>()> upnp_gateway;
  std::chrono::steady_clock::duration reconnect_retry = kReconnectRetry;
  // The peer server; empty: a MorvServer with the service's certificates.
  PeerServerFactory make_server;
  // Tests keep TLS file modes as they come.
  bool check_ssl_permissions = true;
};

class Service {
 public:
  // Reads the settings (throws before anything starts when one is missing),
  // builds the peer server and hands it to the node.
  Service(async::Executor ex, std::shared_ptr<ServiceNode> node, ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const ServiceSettings& settings() const { return settings_; }
  PeerServer& server() { return *server_; }
  // The advertised port: the server's real one once started.
  std::uint16_t port() const { return port_; }
  rpc::RpcServer* rpc_server() { return rpc_server_.get(); }

  // Sets the process title "morv_<service>" and stops the service on
  // SIGINT and SIGTERM (in this process only, not in children).
  void setup_process_global_state();

  // Takes the run lock (1 s), starts, and returns when fully stopped. Throws
  // ValueError "{service}: already running" when another holder has it.
  async::Task<void> run();
  // Runs once; later calls return at once.
  async::Task<void> start();
  // Begins stopping; later calls do nothing.
  void stop();
  async::Task<void> wait_closed();

  // A peer the redial task keeps connected.
  void add_peer(UnresolvedPeerInfo peer);

  struct Impl;

 private:
  async::Task<void> reconnect_loop();

  async::Executor ex_;
  ServiceOptions options_;
  ServiceSettings settings_;
  std::shared_ptr<ServiceNode> node_;
  std::shared_ptr<PeerServer> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<rpc::RpcServer> rpc_server_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morv::server
