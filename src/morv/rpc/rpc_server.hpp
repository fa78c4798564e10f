#pragma once
// The HTTPS JSON RPC server of a service and its link to the daemon.
//
// Every route of the service's table, and the common routes added after them
// (`/get_connections`, `/open_connection`, `/close_connection`, `/stop_node`,
// `/get_routes`, `/healthz`), is served as POST at its path. The body is a
// JSON object; the answer is the handler's object with `success: true` added
// when absent, or {"success": false, "error": text} when the handler failed.
// HTTP requests are handled concurrently; daemon messages one at a time.
//
// Loop-only: made, used and closed on the service's event loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/rpc/rpc_tls.hpp"

namespace morv::rpc {

struct RpcServerOptions {
  // Largest request body accepted, in bytes.
  static constexpr std::size_t kDefaultBodyLimit = 1048576;
  // Seconds between keep-alive pings on the daemon link.
  static constexpr double kDefaultDaemonHeartbeat = 300;
  std::size_t body_limit = kDefaultBodyLimit;
  double daemon_heartbeat = kDefaultDaemonHeartbeat;
  bool prefer_ipv6 = false;
};

class RpcServer {
 public:
  // `connections` may be null (a node without a peer server); `stop_cb` is
  // the service's stop.
  RpcServer(async::Executor ex, std::shared_ptr<RpcApi> api, ConnectionControl* connections,
            std::function<void()> stop_cb, RpcTlsFiles tls, RpcServerOptions options = {});
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  std::string service_name() const;

  // Starts listening at host:port (0 picks a free port). Throws RpcError
  // "RpcServer already started" on a second call, std::system_error when the
  // address cannot be bound, std::runtime_error when a TLS file is unusable.
  void start(const std::string& host, std::uint16_t port);
  // Throws RpcError "RpcServer is not started" before start.
  std::uint16_t listen_port() const;

  // Starts the daemon link task (wss://host:port, redialled every 2 s).
  // Throws RpcError "Already connected to the daemon" on a second call,
  // std::runtime_error when a TLS file is unusable.
  void connect_to_daemon(const std::string& host, std::uint16_t port);

  // Marks the server shut down and stops accepting.
  void close();
  // Closes the daemon link and waits for the listener and the link task.
  async::Task<void> await_closed();

  // The node's state-changed callback: pushes the route table's messages
  // while the daemon link is open, dropped silently otherwise.
  void state_changed(const std::string& change, const Json& data);
  // The service's peer links changed: pushes the connection list to user
  // interfaces while the daemon link is open. A list push that has not yet
  // read the connections covers later changes too, so a change reported
  // twice (by the service and by its node) is pushed once.
  void connections_changed();

  // Every route path, the service's first.
  std::vector<std::string> route_paths() const;

  // Runs route `path` on `request` and returns the answer object, failures
  // turned into {"success": false, "error": ...}. For HTTP and the daemon.
  async::Task<Json> handle_route(const std::string& path, Json request);
  // Handles one text message of the daemon link; the reply text, or nothing
  // (a reply from the daemon, or a message that could not be parsed).
  async::Task<std::optional<std::string>> handle_daemon_message(std::string text);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts an RPC server as a service does: reads `prefer_ipv6` (as text) and
// `daemon_heartbeat` from the whole configuration, registers the server's
// state_changed through `set_state_changed`, listens at self_hostname and
// `rpc_port`, and starts the daemon link when asked. A failure logs "Starting
// RPC server failed. Exception {e}" and is passed on.
std::unique_ptr<RpcServer> start_rpc_server(
    async::Executor ex, std::shared_ptr<RpcApi> api, ConnectionControl* connections,
    const std::function<void(StateChangedCallback)>& set_state_changed, const std::string& self_hostname,
    std::uint16_t daemon_port, std::uint16_t rpc_port, std::function<void()> stop_cb,
    const std::filesystem::path& root, const YAML::Node& config, bool connect_to_daemon = true,
    std::size_t body_limit = RpcServerOptions::kDefaultBodyLimit);

}  // namespace morv::rpc
