#pragma once
// MorvServer: the one peer server of a service. It listens for peer links on
// the WebSocket path "/ws" (IPv4 and IPv6), dials peers on request, keeps the
// open connections keyed by the peer's node id (SHA-256 of its certificate),
// refuses self-links, duplicates, banned hosts and links beyond a full node's
// inbound limits, bans hosts for a time after protocol errors, broadcasts to
// every connection of one service type and collects idle connections.
//
// TLS material by service type (CA trusted and own certificate):
//   HARVESTER                       dials and accepts: private CA, private certificate
//   FARMER, WALLET, DATA_LAYER      dials: network CA, public; accepts: private CA, private
//   FULL_NODE, TIMELORD, INTRODUCER dials and accepts: network CA, public certificate
//
// Owned by shared_ptr (connections call back into it through weak
// references). Loop-only: made and used on one event loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/event.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/protocols/node_type.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/server/api_table.hpp"
#include "morv/server/introducer_peers.hpp"
#include "morv/server/network.hpp"
#include "morv/server/peer_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/ssl/ssl_permissions.hpp"
#include "morv/util/log.hpp"
#include "morv/util/peer_info.hpp"
#include "morv/util/sized_bytes.hpp"

namespace YAML {
class Node;
}

namespace morv {

class WsServer;
class TlsContext;

// What the peer server reads from its service's configuration section.
struct MorvServerConfig {
  // Full node only: inbound full-node links stay below the difference.
  std::int64_t target_peer_count = 80;
  std::int64_t target_outbound_peer_count = 8;
  std::int64_t max_inbound_wallet = 20;
  std::int64_t max_inbound_farmer = 10;
  std::int64_t max_inbound_timelord = 5;
  // Hosts in these networks bypass the inbound limits.
  std::vector<IPNetwork> exempt_peer_networks;
  std::chrono::seconds peer_connect_timeout{30};
  bool use_morv_loop_policy = true;
  // Tests run every service on localhost: localhost is then not trusted.
  bool testing = false;
  // Lowercase hex node ids of trusted peers.
  std::set<std::string> trusted_peers;
  // https URLs of services that answer a GET with the caller's address as
  // plain text, asked in order by get_peer_info; none: it gives nothing.
  std::vector<std::string> ip_echo_services;
};

// Reads the keys above that are present (the rest keep their defaults).
// Throws ValueError naming a key whose value does not convert.
MorvServerConfig read_morv_server_config(const YAML::Node& section);

// Sockets a full node may hold open above its inbound peer target before its
// listener pauses: room for links still in their handshake and for wallets,
// farmers and timelords, which the target does not count.
inline constexpr std::int64_t kAcceptPauseHeadroom = 100;

// The open-socket count at which a full node's listener pauses; nothing for
// other services, when the policy is off, or when the outbound target
// exceeds the total target.
std::optional<std::size_t> accept_pause_limit(NodeType local_type, const MorvServerConfig& config);

class MorvServer : public server::PeerServer, public std::enable_shared_from_this<MorvServer> {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  using ConnectionCallback = std::function<void(const Connection&)>;

  // How often idle connections are looked for, and how long a full-node
  // peer may stay silent.
  static constexpr std::chrono::seconds kGcInterval{600};
  static constexpr std::chrono::seconds kCrawlerGcInterval{2};
  static constexpr double kIdleSeconds = 1800;
  static constexpr double kCrawlerConnectionSeconds = 5;
  // Keep-alive pings on dialed links.
  static constexpr std::chrono::seconds kPingInterval{60};
  // Time each IP-echo service gets, and the longest answer taken from one:
  // an address text is at most 45 characters, the rest allows for blanks.
  static constexpr std::chrono::seconds kIpEchoTimeout{15};
  static constexpr std::size_t kMaxIpEchoAnswer = 1024;

  struct Options {
    std::uint16_t port = 0;  // 0: any
    NodeType local_type = NodeType::FULL_NODE;
    std::vector<CapabilityPair> capabilities = default_capabilities();
    std::string network_id;
    std::uint64_t inbound_rate_limit_percent = 100;
    std::uint64_t outbound_rate_limit_percent = 30;
    std::shared_ptr<PeerApi> api;
    const ApiTable* api_table = nullptr;  // must outlive the server
    SslPaths private_ca;
    SslPaths network_ca;
    // Each type needs the pairs of its row in the table above.
    std::optional<SslPaths> private_cert;
    std::optional<SslPaths> public_cert;
    bool check_permissions = true;
    MorvServerConfig config;
    // The node object's part: a crawler takes no inbound links and collects
    // its links quickly; on_disconnect runs once per closed connection.
    bool is_crawler = false;
    ConnectionCallback on_disconnect;
    // Runs for every accepted link once it is in the table.
    ConnectionCallback on_connect;
    // Runs for every link, accepted or dialed, once it is in the table
    // (after the link's own on_connect).
    ConnectionCallback on_connection_added;
    // The CA bundle trusted for the IP-echo services, and the time each
    // may take to answer.
    std::filesystem::path ip_echo_ca_bundle = ssl::get_mozilla_ca_crt();
    std::chrono::milliseconds ip_echo_timeout = kIpEchoTimeout;
    const async::Clock* clock = &async::system_clock();
    std::string log_name = "morv.server";  // the service's name + "_server"
    // The one local address the server listens on and dials from; none:
    // every interface. (Tests give each server a loopback address of its
    // own, so that peers tell them apart by host.)
    std::optional<std::string> local_address;
    // Tests shorten the collector's round; nothing: kGcInterval (crawler:
    // kCrawlerGcInterval).
    std::optional<std::chrono::milliseconds> gc_interval;
  };

  // Builds the TLS contexts and computes the node id. Throws
  // std::runtime_error when a TLS file cannot be used, ValueError when a
  // certificate pair the service type needs was not given.
  static std::shared_ptr<MorvServer> create(async::Executor ex, Options options);

  struct Private;
  MorvServer(Private, async::Executor ex, Options options);
  ~MorvServer() override;
  MorvServer(const MorvServer&) = delete;
  MorvServer& operator=(const MorvServer&) = delete;

  // Starts the idle collector and, when `listen`, the listener on every
  // interface (IPv4 and IPv6 on one port, whatever `prefer_ipv6` says).
  // Throws std::logic_error "MorvServer already started" when called twice.
  async::Task<void> start(bool listen, bool prefer_ipv6) override;
  // Starts closing every connection and the listener, and stops the collector.
  void close_all() override;
  // Returns once close_all has finished its work.
  async::Task<void> await_closed() override;

  // Dials a peer: false when it is this server, already connected, banned,
  // unreachable, or the handshake failed. A feeler link is closed as soon as
  // it was added.
  async::Task<bool> start_client(PeerInfo target) override;
  async::Task<bool> start_client(PeerInfo target, ConnectionCallback on_connect, bool is_feeler);

  // Queue messages on every connection of `node_type` (but `exclude`). A
  // kind that needs a reply cannot be broadcast: the connections of that
  // type are closed (code 1011) and ProtocolError INTERNAL_PROTOCOL_ERROR is
  // thrown.
  void send_to_all(const std::vector<Message>& messages, NodeType node_type,
                   std::optional<bytes32> exclude = std::nullopt);
  // Every connection of the type except `origin`, without the check above.
  void send_to_others(const std::vector<Message>& messages, NodeType node_type, const Connection& origin);
  // The one connection with that node id, if open.
  void send_to_specific(const std::vector<Message>& messages, const bytes32& node_id);

  std::vector<Connection> get_connections(std::optional<NodeType> node_type = std::nullopt,
                                          std::optional<bool> outbound = std::nullopt) const;
  std::vector<PeerInfo> connected_peers() const override;
  async::Task<void> close_all_connections();

  // True for a localhost target at this server's own port, and for a target
  // whose host and port are an open connection's peer host and server port.
  bool is_duplicate_or_self_connection(const PeerInfo& target) const;
  // Full nodes limit accepted links per peer type; other services accept all.
  bool accept_inbound_connections(NodeType peer_type) const;
  bool is_trusted_peer(const Connection& connection, const std::set<std::string>& trusted_peers) const;

  // Bans `host` until now + seconds (a running longer ban is kept).
  // Localhost is never banned.
  void ban(const std::string& host, double seconds);
  bool is_banned(const std::string& host) const;
  // Forgets every ban (the crawler does after each batch).
  void clear_bans() { banned_peers_.clear(); }
  // The time a dial may take from now on.
  void set_peer_connect_timeout(std::chrono::seconds timeout) { options_.config.peer_connect_timeout = timeout; }

  // This service's public address as seen from outside, with its listening
  // port: the configured IP-echo services are asked in turn and the first
  // that answers with status 200 decides; nothing when none does or its
  // text (blanks at the end removed) is not an IP address.
  async::Task<std::optional<PeerInfo>> get_peer_info();

  std::uint16_t port() const override { return port_; }
  std::uint16_t get_port() const { return port_; }
  const bytes32& node_id() const { return node_id_; }
  NodeType local_type() const { return options_.local_type; }
  // The pairs advertised to links made from now on.
  void set_capabilities(std::vector<CapabilityPair> pairs) { options_.capabilities = std::move(pairs); }
  void set_received_message_callback(WSMorvConnection::ReceivedMessageCallback cb) {
    received_message_callback_ = std::move(cb);
  }
  // On an introducer: the full nodes that connected to it (null elsewhere).
  server::IntroducerPeers* introducer_peers() { return introducer_peers_.get(); }
  // The listener, once started with listening (for its socket count).
  const WsServer* listener() const { return webserver_.get(); }

  // The close callback of every connection (public for the connections).
  void connection_closed(const Connection& connection, int ban_seconds, bool already_closed);

 private:
  static async::Task<void> serve_link(std::weak_ptr<MorvServer> weak, std::shared_ptr<WsTransport> transport);
  static async::Task<void> gc_loop(std::shared_ptr<MorvServer> self);
  static async::Task<void> close_connection(Connection connection, int ban_seconds, std::uint16_t code,
                                            std::optional<Err> error, Logger log);
  static async::Task<void> close_everything(std::shared_ptr<MorvServer> self);
  Connection make_connection(std::shared_ptr<WsTransport> transport, bool outbound, const bytes32& peer_id);
  void connection_added(const Connection& connection, const ConnectionCallback& on_connect);
  void start_close(Connection connection, int ban_seconds, std::uint16_t code, std::optional<Err> error);
  void collect_garbage();

  async::Executor ex_;
  Options options_;
  std::uint16_t port_;
  Logger log_;
  const async::Clock& clock_;
  std::shared_ptr<TlsContext> ssl_context_;
  std::shared_ptr<TlsContext> ssl_client_context_;
  std::shared_ptr<TlsContext> ip_echo_context_;  // made on first use
  bytes32 node_id_;
  std::unordered_map<bytes32, Connection> all_connections_;
  WSMorvConnection::ReceivedMessageCallback received_message_callback_;
  std::map<std::string, double> banned_peers_;
  std::unique_ptr<server::IntroducerPeers> introducer_peers_;
  bool started_ = false;
  async::Event shut_down_event_;
  std::optional<async::TaskHandle> gc_task_;
  std::optional<async::TaskHandle> connection_close_task_;
  std::shared_ptr<WsServer> webserver_;
  // Closes started by the server (duplicates, limits, broadcasts, collector).
  async::TaskGroup close_tasks_;
};

}  // namespace morv
