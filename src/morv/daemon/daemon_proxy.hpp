#pragma once
// DaemonProxy: the client side of the daemon's WebSocket. Requests go from
// origin "client" to destination "daemon"; each reply is matched to its
// request by `request_id`. Messages that answer no pending request (pushes,
// relayed messages, late replies) are ignored.
//
// The proxy runs its link on a thread of its own, so that its blocking calls
// may be made from any other thread (the command line, a keychain caller);
// they must not be made from inside a handler of the proxy itself. A proxy
// made with `reconnect` keeps redialling every 2 s after a loss until it is
// closed (the keychain's link); without, it lives for one connection.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "morv/daemon/daemon_connection.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/util/json.hpp"

namespace morv::daemon {

// The link is down, or no reply came in time.
class DaemonLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DaemonProxyOptions {
  // Seconds between keep-alive pings; a daemon silent for twice that long is
  // cut off.
  static constexpr double kDefaultHeartbeat = 300;
  // Largest message taken from the daemon: a full key list is far smaller.
  static constexpr std::size_t kDefaultMaxMessageSize = 50000000;
  // How long a request waits for its reply.
  static constexpr std::chrono::milliseconds kDefaultAnswerTimeout{30000};
  double heartbeat = kDefaultHeartbeat;
  std::size_t max_message_size = kDefaultMaxMessageSize;
  std::chrono::milliseconds answer_timeout = kDefaultAnswerTimeout;
  bool reconnect = false;
};

class DaemonProxy final : public DaemonConnection {
 public:
  // `tls` is a dialing context (ssl_context_for_client with the daemon_ssl
  // pair); nothing is dialled before start().
  DaemonProxy(std::string host, std::uint16_t port, std::shared_ptr<TlsContext> tls, DaemonProxyOptions options = {});
  // Closes.
  ~DaemonProxy() override;
  DaemonProxy(const DaemonProxy&) = delete;
  DaemonProxy& operator=(const DaemonProxy&) = delete;

  // "wss://{host}:{port}/"
  const std::string& uri() const { return uri_; }

  // Without reconnect: dials and returns once the link is open, else throws
  // the dial's failure (boost::system::system_error, or std::runtime_error).
  // With reconnect: starts the redial loop and returns at once;
  // wait_established tells when a link is up. Once only.
  void start();
  bool wait_established(std::chrono::milliseconds timeout) override;
  bool is_connected() const;
  // Sends `request` (its `request_id` must be new) and returns the reply
  // message. DaemonLinkError "Websocket is not connected" when no link is
  // open or it ends before the reply; "No response from daemon for
  // request_id: {id}" when none comes within `timeout`.
  Json send_request(const Json& request, std::chrono::milliseconds timeout) override;
  // Ends the link; pending requests fail at once. Idempotent.
  void close() override;

  // A request with a fresh id, origin "client", destination "daemon".
  static Json format_request(std::string_view command, Json data = Json());
  // send_request with the configured answer timeout.
  Json get(const Json& request);

  // The daemon's commands, each returning the whole reply message.
  Json ping();
  Json get_version();
  Json start_service(std::string_view service_name);
  Json stop_service(std::string_view service_name);
  Json unlock_keyring(std::string_view passphrase);
  Json exit();
  // The reply's data.is_running / data.is_keyring_locked; false when absent.
  bool is_running(std::string_view service_name);
  bool is_keyring_locked();

  struct Impl;

 private:
  std::string uri_;
  std::shared_ptr<Impl> impl_;
};

// A started proxy for host:port. Throws what start() throws.
std::unique_ptr<DaemonProxy> connect_to_daemon(const std::string& host, std::uint16_t port,
                                               std::shared_ptr<TlsContext> tls, DaemonProxyOptions options = {});

// From the whole configuration: `daemon_max_message_size`,
// `daemon_heartbeat`, the daemon_ssl pair and the private CA (relative to
// `root`), `self_hostname` and `daemon_port`. Returns the started proxy when
// the daemon answers "ping" with "pong"; otherwise prints "Daemon not started
// yet" to `out` unless `quiet` and returns nothing.
std::unique_ptr<DaemonProxy> connect_to_daemon_and_validate(const std::filesystem::path& root,
                                                            const YAML::Node& config, std::ostream& out,
                                                            bool quiet = false);

// Runs `use` with what connect_to_daemon_and_validate gives (a proxy, or
// null when no daemon answered). A failure raised by `use` is printed to
// `out` as "Exception occurred while communicating with the daemon: {error}"
// and not passed on; the proxy is closed in every case.
void acquire_connection_to_daemon(const std::filesystem::path& root, const YAML::Node& config, std::ostream& out,
                                  bool quiet, const std::function<void(DaemonProxy*)>& use);

// The daemon proxy options of the configuration (heartbeat, message size).
DaemonProxyOptions daemon_proxy_options(const YAML::Node& config);

}  // namespace morv::daemon
