/*
 * Runs both ends of a service's peer links as coroutines on one executor. Accepted and dialed
 * transports take the same path: node id from the certificate, self check, wrapping as a
 * connection, handshake, then connection_added, which enters the link in the table. Closing is
 * shared as well: start_close runs a close in the background, and connection_closed records the
 * ban and drops the table entry. A periodic collector clears dead links, silent links and ended
 * bans. await_closed finishes only after close_all, because it first waits for the event that
 * close_all sets.
 */
#include "morv/server/morv_server.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "morv/async/timeout.hpp"
#include "morv/protocols/protocol_state_machine.hpp"
#include "morv/rpc/rpc_transport.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/server/ws_transport.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/files.hpp"
#include "morv/util/sha256.hpp"

namespace morv {

using async::Task;

namespace {

// A certificate file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxCertificateFile = 1 << 20;

// HTTP statuses of the refusals before the upgrade.
constexpr unsigned kHttpForbidden = 403;

// A missing key and an explicit null both give the fallback, so "target_peer_count:" with nothing
// after it leaves 80. A value that does not convert, such as a word for a number, becomes a
// ValueError that names the key.
template <class T>
T read_key(const YAML::Node& section, const char* key, T fallback) {
  const YAML::Node n = section[key];
  if (!n || n.IsNull()) return fallback;
  try {
    return n.as<T>();
  } catch (const YAML::Exception& e) {
    throw ValueError(fmt::format("configuration key {} has a value of the wrong type: {}", key, e.what()));
  }
}

// The id is taken from the DER bytes, not the PEM text, so that it can be compared with the id
// that serve_link and start_client compute from a peer's DER certificate.
bytes32 node_id_of_file(const std::filesystem::path& crt) {
  auto pem = read_file_at_most(crt, kMaxCertificateFile);
  if (!pem) throw std::runtime_error("cannot read certificate " + crt.string());
  return bytes32(ssl::node_id_of_certificate(ssl::certificate_der(*pem)));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char outside ASCII may be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

MorvServerConfig read_morv_server_config(const YAML::Node& section) {
  MorvServerConfig c;
  // A section that is absent or not a mapping is no error: the service runs on the defaults.
  if (!section || !section.IsMap()) return c;
  c.target_peer_count = read_key<std::int64_t>(section, "target_peer_count", c.target_peer_count);
  c.target_outbound_peer_count =
      read_key<std::int64_t>(section, "target_outbound_peer_count", c.target_outbound_peer_count);
  c.max_inbound_wallet = read_key<std::int64_t>(section, "max_inbound_wallet", c.max_inbound_wallet);
  c.max_inbound_farmer = read_key<std::int64_t>(section, "max_inbound_farmer", c.max_inbound_farmer);
  c.max_inbound_timelord = read_key<std::int64_t>(section, "max_inbound_timelord", c.max_inbound_timelord);
  // Read as a plain count of seconds. Zero or less is refused here, before it can become the
  // deadline of a dial in start_client.
  const auto timeout = read_key<std::int64_t>(section, "peer_connect_timeout", c.peer_connect_timeout.count());
  if (timeout <= 0) throw ValueError("configuration key peer_connect_timeout must be positive");
  c.peer_connect_timeout = std::chrono::seconds(timeout);
  // Read as text and left to str2bool, which decides the accepted spellings. The outer test is
  // true for a key that is present but null, and read_key then supplies "true", the same as the
  // default.
  if (section["use_morv_loop_policy"]) {
    c.use_morv_loop_policy = str2bool(read_key<std::string>(section, "use_morv_loop_policy", "true"));
  }
  if (section["testing"]) c.testing = str2bool(read_key<std::string>(section, "testing", "false"));
  const YAML::Node exempt = section["exempt_peer_networks"];
  if (exempt && !exempt.IsNull()) {
    if (!exempt.IsSequence()) throw ValueError("configuration key exempt_peer_networks must be a list");
    for (const auto& n : exempt) {
      if (!n.IsScalar()) throw ValueError("configuration key exempt_peer_networks must list network texts");
      c.exempt_peer_networks.push_back(IPNetwork::create(n.Scalar()));
    }
  }
  const YAML::Node trusted = section["trusted_peers"];
  if (trusted && !trusted.IsNull()) {
    if (!trusted.IsMap()) throw ValueError("configuration key trusted_peers must be a mapping");
    // Only the keys of the mapping count; its values are ignored. Lowercasing keeps the set in one
    // form however the ids are written in the configuration.
    for (const auto& kv : trusted) c.trusted_peers.insert(lower(kv.first.Scalar()));
  }
  const YAML::Node echo = section["ip_echo_services"];
  if (echo && !echo.IsNull()) {
    if (!echo.IsSequence()) throw ValueError("configuration key ip_echo_services must be a list");
    for (const auto& n : echo) {
      if (!n.IsScalar()) throw ValueError("configuration key ip_echo_services must list URL texts");
      c.ip_echo_services.push_back(n.Scalar());
    }
  }
  return c;
}

std::optional<std::size_t> accept_pause_limit(NodeType local_type, const MorvServerConfig& config) {
  if (local_type != NodeType::FULL_NODE || !config.use_morv_loop_policy) return std::nullopt;
  // With the defaults this is 80 - 8 = 72, and the listener pauses at 72 + 100 = 172 sockets. The
  // negative case must leave before the cast: targets of 10 and 200 give -190, and -190 + 100 =
  // -90 would turn into a huge unsigned count.
  const std::int64_t inbound = config.target_peer_count - config.target_outbound_peer_count;
  if (inbound < 0) return std::nullopt;
  return static_cast<std::size_t>(inbound + kAcceptPauseHeadroom);
}

// ---- Construction ----

struct MorvServer::Private {};

// Private is complete only in this source file, so other code cannot call the public constructor
// that make_shared needs. Servers are therefore made under a shared_ptr, which shared_from_this
// relies on.
std::shared_ptr<MorvServer> MorvServer::create(async::Executor ex, Options options) {
  return std::make_shared<MorvServer>(Private{}, std::move(ex), std::move(options));
}

// The later members read options_ and not the parameter, which has been moved from by then. This
// depends on options_ being declared before port_, log_ and clock_ in the class. The clock is held
// by reference and must outlive the server.
MorvServer::MorvServer(Private, async::Executor ex, Options options)
    : ex_(std::move(ex)),
      options_(std::move(options)),
      port_(options_.port),
      log_(options_.log_name),
      clock_(*options_.clock) {
  const NodeType type = options_.local_type;
  if (type == NodeType::INTRODUCER) introducer_peers_ = std::make_unique<server::IntroducerPeers>(clock_);
  // One flag per direction chooses the TLS pair, and the two checks must precede the dereferences
  // of the optional certificates. A WALLET dials publicly and accepts privately, so it needs both
  // pairs; a FULL_NODE passes with the public pair alone and a HARVESTER with the private one.
  const bool public_dialer = type != NodeType::HARVESTER;
  const bool public_listener = type == NodeType::FULL_NODE || type == NodeType::TIMELORD ||
                               type == NodeType::INTRODUCER;
  if (public_dialer && !options_.public_cert) {
    throw ValueError(fmt::format("a {} service needs a public certificate", node_type_name(type)));
  }
  if (!public_listener && !options_.private_cert) {
    throw ValueError(fmt::format("a {} service needs a private certificate", node_type_name(type)));
  }
  const SslPaths& dial_ca = public_dialer ? options_.network_ca : options_.private_ca;
  const SslPaths& dial_cert = public_dialer ? *options_.public_cert : *options_.private_cert;
  const SslPaths& accept_ca = public_listener ? options_.network_ca : options_.private_ca;
  const SslPaths& accept_cert = public_listener ? *options_.public_cert : *options_.private_cert;
  const bool check = options_.check_permissions;
  ssl_client_context_ = ssl_context_for_client(dial_ca.crt, dial_ca.key, dial_cert.crt, dial_cert.key, check);
  ssl_context_ = ssl_context_for_server(accept_ca.crt, accept_ca.key, accept_cert.crt, accept_cert.key, check);
  // The id belongs to the certificate used for dialing. A link this server makes to itself
  // presents that certificate, which is how serve_link recognises it.
  node_id_ = node_id_of_file(public_dialer ? options_.public_cert->crt : options_.private_cert->crt);
  std::string caps;
  // The separator is left out while the text is still empty, so two pairs read like (1, '1'), (2,
  // '1').
  for (const auto& [id, value] : options_.capabilities) {
    caps += fmt::format("{}({}, '{}')", caps.empty() ? "" : ", ", id.value(), value);
  }
  log_.info("Service capabilities: [{}]", caps);
}

// The server can go away without close_all. The collector sleeps on a weak reference and may still
// be pending here, so it is cancelled instead of sleeping out its interval.
MorvServer::~MorvServer() {
  async::cancel_task_safe(gc_task_, &log_);
  if (webserver_) webserver_->close();
}

// ---- Starting and closing ----

Task<void> MorvServer::start(bool listen, bool prefer_ipv6) {
  if (started_) throw std::logic_error("MorvServer already started");
  // Set before the first suspension, so a second start fails even while the first still waits for
  // its listener. It is not reset when listening fails, so a failed start cannot be repeated on
  // the same server.
  started_ = true;
  auto self = shared_from_this();
  gc_task_ = async::spawn_logged(ex_, "peer connection collector", gc_loop(self));
  if (!listen) co_return;
  // Both families are served on one port; the preference matters only to
  // dialing and resolving.
  (void)prefer_ipv6;
  WsOptions ws;
  ws.accept_pause_at = accept_pause_limit(options_.local_type, options_.config);
  // The server owns the listener, which holds the two callbacks below. Strong references in them
  // would form a cycle and keep the server alive.
  std::weak_ptr<MorvServer> weak = self;
  // Decides on the host alone, before any connection object is made; nullopt lets the link go on.
  // A server that is already gone answers 503 instead of 403, since the host did nothing wrong.
  WsServer::PreUpgrade pre = [weak](const std::string& host) -> std::optional<WsServer::Refusal> {
    auto s = weak.lock();
    if (!s) return WsServer::Refusal{503, "Service Unavailable"};
    if (s->options_.is_crawler) return WsServer::Refusal{kHttpForbidden, "incoming connections not allowed for crawler"};
    if (s->is_banned(host)) {
      auto text = fmt::format("Peer {} is banned, refusing connection", host);
      s->log_.warning("{}", text);
      return WsServer::Refusal{kHttpForbidden, text};
    }
    return std::nullopt;
  };
  WsServer::Handler handler = [weak](std::shared_ptr<WsTransport> t) { return serve_link(weak, std::move(t)); };
  auto listening = start_ws_server(options_.local_address.value_or(""), port_, "/ws", ssl_context_, ws, std::move(pre), std::move(handler));
  webserver_ = co_await std::move(listening);
  // With port 0 the system chooses, so the real port is known only now. The self check,
  // get_peer_info and new connections read port_ and would otherwise work with 0.
  port_ = webserver_->listen_port();
  log_.info("Started listening on port: {}", port_);
}

void MorvServer::close_all() {
  // A repeated call does nothing, so the task that closes the connections is started once and its
  // handle is not overwritten.
  if (shut_down_event_.is_set()) return;
  connection_close_task_ = async::spawn_logged(ex_, "close peer connections", close_everything(shared_from_this()));
  if (webserver_) webserver_->close();
  // From here start_client refuses to dial, and connection_added closes links whose handshake was
  // still under way. The event also releases await_closed, so connection_close_task_ has to be
  // stored before it is set.
  shut_down_event_.set();
  async::cancel_task_safe(gc_task_, &log_);
}

Task<void> MorvServer::await_closed() {
  auto self = shared_from_this();
  co_await shut_down_event_.wait();
  if (connection_close_task_) co_await connection_close_task_->wait();
  if (webserver_) co_await webserver_->await_closed();
  if (gc_task_) co_await gc_task_->wait();
  // Waited for last, because handshakes that end during the earlier waits can still add closes
  // through connection_added.
  co_await close_tasks_.wait_all();
}

// The shared_ptr parameter lives in the coroutine frame, so the server stays alive until the
// closes are done even if its owners let go of it meanwhile.
Task<void> MorvServer::close_everything(std::shared_ptr<MorvServer> self) {
  auto closing = self->close_all_connections();
  co_await std::move(closing);
}

Task<void> MorvServer::close_all_connections() {
  auto self = shared_from_this();
  // All at once: each close may wait seconds for its peer.
  for (const Connection& c : get_connections()) start_close(c, 0, kCloseNormal, std::nullopt);
  // This waits for the whole group, so closes already running for duplicates or idle links are
  // included.
  co_await close_tasks_.wait_all();
}

// ---- Connections ----

MorvServer::Connection MorvServer::make_connection(std::shared_ptr<WsTransport> transport, bool outbound,
                                                   const bytes32& peer_id) {
  WSMorvConnection::Options o;
  o.local_type = options_.local_type;
  o.local_port = port_;
  o.local_capabilities = options_.capabilities;
  o.is_outbound = outbound;
  o.peer_node_id = peer_id;
  o.inbound_rate_limit_percent = options_.inbound_rate_limit_percent;
  o.outbound_rate_limit_percent = options_.outbound_rate_limit_percent;
  o.api = options_.api;
  o.api_table = options_.api_table;
  // The table owns the connection and the connection holds this callback, so a strong reference
  // would keep both alive. If the server is gone when the link closes, there is no table or ban
  // list left to update.
  std::weak_ptr<MorvServer> weak = weak_from_this();
  o.close_callback = [weak](const Connection& c, int ban_seconds, bool already_closed) {
    if (auto s = weak.lock()) s->connection_closed(c, ban_seconds, already_closed);
  };
  o.received_message_callback = received_message_callback_;
  o.clock = &clock_;
  o.log_name = options_.log_name;
  return WSMorvConnection::create(ex_, std::move(transport), std::move(o));
}

Task<void> MorvServer::serve_link(std::weak_ptr<MorvServer> weak, std::shared_ptr<WsTransport> transport) {
  auto self = weak.lock();
  if (!self) co_return;
  const bytes32 peer_id(ssl::node_id_of_certificate(transport->peer_cert_der()));
  // The far end is this very server, so the link is dropped before the handshake. It was never in
  // the table, and no ban is set for what would be our own host.
  if (peer_id == self->node_id_) {
    transport->abort();
    co_return;
  }
  Connection connection = self->make_connection(transport, false, peer_id);
  // co_await is not allowed inside a catch block. The exception is therefore carried out of it,
  // and the connection is closed afterwards.
  std::exception_ptr failure;
  try {
    auto handshake = connection->perform_handshake(self->options_.network_id);
    co_await std::move(handshake);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation comes from our own side, so it is passed on without a ban and without an error
    // in the log.
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    // A ProtocolError or a ValueError raises this to INVALID_PROTOCOL_BAN_SECONDS. Other failures,
    // such as a lost socket, keep 0 and Err::UNKNOWN, so that host may come back at once.
    int ban = 0;
    std::optional<Err> code = Err::UNKNOWN;
    try {
      std::rethrow_exception(failure);
    } catch (const ProtocolError& e) {
      ban = INVALID_PROTOCOL_BAN_SECONDS;
      code = e.code();
      if (e.code() == Err::INVALID_HANDSHAKE) {
        self->log_.warning("Invalid handshake with peer. Maybe the peer is running old software.");
      } else if (e.code() == Err::INCOMPATIBLE_NETWORK_ID) {
        self->log_.warning("Incompatible network ID. Maybe the peer is on another network");
      } else {
        self->log_.error("Exception {}, exception Stack: {}", e.what(), async::describe_exception(failure));
      }
    } catch (const ValueError& e) {
      ban = INVALID_PROTOCOL_BAN_SECONDS;
      self->log_.error("{} - closing connection", e.what());
    } catch (const std::exception& e) {
      self->log_.error("Exception {}, exception Stack: {}", e.what(), async::describe_exception(failure));
    }
    auto closing = connection->close(ban, kCloseProtocolError, code);
    co_await std::move(closing);
    co_return;
  }
  // The dereference relies on the handshake having returned normally; the failure path has left by
  // now.
  const NodeType peer_type = *connection->connection_type();
  // Asked before the link enters the table, so the count covers earlier links only. An exempt
  // network lifts this limit and nothing else: the ban check has already run before the upgrade.
  if (!self->accept_inbound_connections(peer_type) &&
      !is_in_network(connection->peer_host(), self->options_.config.exempt_peer_networks)) {
    self->log_.info("Not accepting inbound connection: {}.Inbound limit reached.", connection->get_peer_logging());
    auto closing = connection->close();
    co_await std::move(closing);
    co_return;
  }
  self->connection_added(connection, self->options_.on_connect);
  // The entry joins the host seen on the link with the peer's server port, not the link's own
  // source port, because others need a port they can dial. A peer without a server port is not
  // listed.
  if (self->introducer_peers_ && peer_type == NodeType::FULL_NODE && connection->peer_server_port()) {
    self->introducer_peers_->add(PeerInfo(connection->peer_host(), uint16(*connection->peer_server_port())));
  }
  // The server's reference must not keep itself alive while the link lasts.
  self.reset();
  co_await connection->wait_until_closed();
}

void MorvServer::connection_added(const Connection& connection, const ConnectionCallback& on_connect) {
  // The link may close between its handshake and this call. Its close callback would then not come
  // again to take the entry out, and a dead link would stay listed until the next collector round.
  if (connection->closed()) {
    log_.debug("ignoring unexpected connection, already closed: {}", connection->get_peer_logging());
    return;
  }
  if (shut_down_event_.is_set()) {
    // Made while the server was closing: it would outlive the close.
    start_close(connection, 0, kCloseNormal, std::nullopt);
    return;
  }
  auto it = all_connections_.find(connection->peer_node_id());
  if (it != all_connections_.end() && it->second != connection) {
    // The newest link of a peer wins.
    start_close(it->second, 0, kCloseNormal, std::nullopt);
  }
  all_connections_[connection->peer_node_id()] = connection;
  if (on_connect) on_connect(connection);
  if (options_.on_connection_added) options_.on_connection_added(connection);
}

void MorvServer::connection_closed(const Connection& connection, int ban_seconds, bool already_closed) {
  const std::string& host = connection->peer_host();
  // The ban is recorded before the already_closed test below, so a repeated close can still ban
  // the host.
  if (ban_seconds > 0) {
    if (is_localhost(host)) {
      log_.info("Trying to ban localhost for {}, but will not ban", ban_seconds);
    } else {
      log_.warning("Banning {} for {} seconds", host, ban_seconds);
      ban(host, ban_seconds);
    }
  }
  auto it = all_connections_.find(connection->peer_node_id());
  // Erased only if the entry is this very link. When a peer reconnects, connection_added puts the
  // new link under the same node id and closes the old one; the old link's callback then finds
  // another pointer here and leaves the new entry alone.
  if (it != all_connections_.end() && it->second == connection) all_connections_.erase(it);
  // Repeated callbacks for one link stop here, which keeps on_disconnect to a single run.
  if (already_closed) return;
  log_.info("Connection closed: {}, node id: {}", host, connection->peer_node_id());
  if (options_.on_disconnect) options_.on_disconnect(connection);
}

void MorvServer::ban(const std::string& host, double seconds) {
  if (is_localhost(host) || seconds <= 0) return;
  const double until = clock_.unix_now() + seconds;
  auto [it, inserted] = banned_peers_.emplace(host, until);
  // The later end wins. If a ban runs until 1600 and a 10-second ban arrives at 1000, the new end
  // would be 1010 and 1600 is kept.
  if (!inserted) it->second = std::max(it->second, until);
}

// Ended bans stay in the map until the collector removes them, so presence alone proves nothing
// and the time must be compared. At the exact end time the host is free again.
bool MorvServer::is_banned(const std::string& host) const {
  auto it = banned_peers_.find(host);
  return it != banned_peers_.end() && clock_.unix_now() < it->second;
}

// Returns without waiting for the peer. The task joins close_tasks_ so that await_closed can wait
// for it, and it gets its own connection pointer and logger, so close_connection touches no member
// of the server.
void MorvServer::start_close(Connection connection, int ban_seconds, std::uint16_t code, std::optional<Err> error) {
  close_tasks_.spawn(ex_, "close peer connection", close_connection(std::move(connection), ban_seconds, code, error, log_));
}

Task<void> MorvServer::close_connection(Connection connection, int ban_seconds, std::uint16_t code,
                                        std::optional<Err> error, Logger log) {
  std::exception_ptr failure;
  try {
    auto closing = connection->close(ban_seconds, code, error);
    co_await std::move(closing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Other failures end in the log: whoever called start_close has moved on and takes no result.
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log.error("Exception while closing connection {}", async::describe_exception(failure));
  }
}

// ---- Dialing ----

namespace {

// Hosts are compared in their normalised form (IPv4-mapped IPv6 as IPv4).
std::string normal_host(const PeerInfo& p) {
  // A text that is not an IP address, such as a DNS name, comes back unchanged and so matches only
  // the same text.
  auto a = IPAddress::parse(p.host());
  return a ? a->to_string() : p.host();
}

}  // namespace

bool MorvServer::is_duplicate_or_self_connection(const PeerInfo& target) const {
  const std::string host = normal_host(target);
  // Before dialing, only a localhost target can be recognised as this server. If another address
  // leads back here, the node id comparison after the dial in start_client catches it.
  if (is_localhost(host) && target.port().value() == port_) {
    log_.debug("Not connecting to {}:{}", host, target.port().value());
    return true;
  }
  for (const auto& [id, c] : all_connections_) {
    // The peer's server port is compared because an inbound link comes from some other source
    // port. This way a peer that dialed us first also counts as connected. A peer without a known
    // server port matches no target.
    if (c->peer_host() == host && c->peer_server_port() == target.port().value()) {
      log_.debug("Not connecting to {}:{}, duplicate connection", host, target.port().value());
      return true;
    }
  }
  return false;
}

Task<bool> MorvServer::start_client(PeerInfo target) {
  auto dial = start_client(std::move(target), ConnectionCallback{}, false);
  const bool ok = co_await std::move(dial);
  co_return ok;
}

Task<bool> MorvServer::start_client(PeerInfo target, ConnectionCallback on_connect, bool is_feeler) {
  auto self = shared_from_this();
  const std::string host = normal_host(target);
  const std::uint16_t port = target.port().value();
  // Spares a pointless dial. Shutdown can also begin during the waits below, and connection_added
  // tests the event again for that case.
  if (shut_down_event_.is_set()) co_return false;
  if (is_duplicate_or_self_connection(target)) {
    log_.warning("cannot connect to {}, duplicate/self connection", host);
    co_return false;
  }
  if (is_banned(host)) {
    log_.warning("Peer {} is still banned, not connecting to it", host);
    co_return false;
  }
  // An IPv6 host contains colons and needs brackets to keep it apart from the port. The text
  // serves the log messages only; the dial gets host and port separately.
  const std::string url = host.find(':') == std::string::npos ? fmt::format("wss://{}:{}/ws", host, port)
                                                              : fmt::format("wss://[{}]:{}/ws", host, port);
  WsOptions ws;
  ws.ping_interval = kPingInterval;
  ws.handshake_timeout = options_.config.peer_connect_timeout;
  ws.local_address = options_.local_address;
  // The dial has three outcomes: a value is an open link, an empty optional means the time ran
  // out, and any other failure arrives as an exception. The two failing ones are handled apart
  // below.
  std::optional<std::shared_ptr<WsTransport>> transport;
  std::exception_ptr dial_failure;
  try {
    auto dial = async::with_timeout(dial_ws(ssl_client_context_, host, port, "/ws", ws),
                                    options_.config.peer_connect_timeout);
    transport = co_await std::move(dial);
  } catch (...) {
    dial_failure = std::current_exception();
  }
  if (dial_failure) {
    if (async::is_cancellation(dial_failure)) std::rethrow_exception(dial_failure);
    try {
      std::rethrow_exception(dial_failure);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::connection_refused) {
        log_.info("{}", e.what());
      } else if (e.code() == boost::asio::error::eof || e.code() == boost::asio::error::connection_reset) {
        log_.debug("Server disconnected error connecting to {}. Perhaps we are banned by the peer.", url);
      } else {
        log_.info("Connection failed to {}. Error: {}", url, e.what());
      }
    } catch (const std::exception& e) {
      log_.info("Connection failed to {}. Error: {}", url, e.what());
    }
    // A failed dial bans nobody: no connection exists yet, so the same target may be tried again
    // at once.
    co_return false;
  }
  if (!transport) {
    log_.debug("Timeout error connecting to {}", url);
    co_return false;
  }
  const bytes32 peer_id(ssl::node_id_of_certificate((*transport)->peer_cert_der()));
  if (peer_id == node_id_) {
    log_.info("Connected to a node with the same peer ID, disconnecting: {}:{} {}", host, port, peer_id);
    (*transport)->abort();
    co_return false;
  }
  Connection connection = make_connection(*transport, true, peer_id);
  std::exception_ptr failure;
  try {
    auto handshake = connection->perform_handshake(options_.network_id);
    co_await std::move(handshake);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    std::optional<Err> code = Err::UNKNOWN;
    try {
      std::rethrow_exception(failure);
    } catch (const ProtocolError& e) {
      code = e.code();
      if (e.code() == Err::INVALID_HANDSHAKE) {
        log_.warning("Invalid handshake with peer {}:{}. Maybe the peer is running old software.", host, port);
      } else if (e.code() == Err::INCOMPATIBLE_NETWORK_ID) {
        log_.warning("Incompatible network ID. Maybe the peer is on another network");
      } else if (e.code() != Err::SELF_CONNECTION) {
        log_.error("Exception {}, exception Stack: {}", e.what(), async::describe_exception(failure));
      }
    } catch (const std::exception& e) {
      log_.error("Exception {}, exception Stack: {}", e.what(), async::describe_exception(failure));
    }
    // Stricter than serve_link: whatever ended the handshake, short of cancellation, carries the
    // ban seconds. connection_closed still spares localhost.
    auto closing = connection->close(INVALID_PROTOCOL_BAN_SECONDS, kCloseProtocolError, code);
    co_await std::move(closing);
    co_return false;
  }
  connection_added(connection, on_connect);
  log_.info("Connected with {} {}:{}", lower(node_type_name(*connection->connection_type())), host, port);
  // A feeler goes through connection_added first, so the callbacks see it like any other link. Its
  // close runs in the background, and true is returned without waiting for it.
  if (is_feeler) start_close(connection, 0, kCloseNormal, std::nullopt);
  co_return true;
}

// ---- Broadcasts and queries ----

void MorvServer::send_to_all(const std::vector<Message>& messages, NodeType node_type, std::optional<bytes32> exclude) {
  // The whole batch is checked before anything is queued, so one forbidden message means that none
  // of the others goes out either. Type ids that message_type_from_id does not know pass this
  // check.
  for (const Message& m : messages) {
    const auto kind = message_type_from_id(m.type.value());
    if (kind && message_requires_reply(*kind)) {
      log_.error("Attempt to broadcast message requiring protocol response: {}", message_type_name(*kind));
      // Our own fault: the links are closed, but no peer is banned for it.
      for (const Connection& c : get_connections(node_type)) {
        start_close(c, 0, kCloseInternalError, Err::INTERNAL_PROTOCOL_ERROR);
      }
      throw ProtocolError(Err::INTERNAL_PROTOCOL_ERROR, {ErrDetail(std::string(message_type_name(*kind)))});
    }
  }
  for (const Connection& c : get_connections(node_type)) {
    if (exclude && c->peer_node_id() == *exclude) continue;
    c->send_messages(messages);
  }
}

void MorvServer::send_to_others(const std::vector<Message>& messages, NodeType node_type, const Connection& origin) {
  for (const Connection& c : get_connections(node_type)) {
    // Compared by link, not by node id as in send_to_all. An empty origin leaves nobody out.
    if (c == origin) continue;
    c->send_messages(messages);
  }
}

void MorvServer::send_to_specific(const std::vector<Message>& messages, const bytes32& node_id) {
  auto it = all_connections_.find(node_id);
  // With no open link for the id the messages are dropped, and the caller is not told.
  if (it != all_connections_.end()) it->second->send_messages(messages);
}

// Gives a copy that shares ownership, so callers can start closes while looping over it although
// connection_closed erases from the table. A filter left empty matches every link; the order is
// that of the hash map and not fixed.
std::vector<MorvServer::Connection> MorvServer::get_connections(std::optional<NodeType> node_type,
                                                                std::optional<bool> outbound) const {
  std::vector<Connection> out;
  for (const auto& [id, c] : all_connections_) {
    if (node_type && c->connection_type() != node_type) continue;
    if (outbound && c->is_outbound() != *outbound) continue;
    out.push_back(c);
  }
  return out;
}

std::vector<PeerInfo> MorvServer::connected_peers() const {
  std::vector<PeerInfo> out;
  for (const auto& [id, c] : all_connections_) {
    auto port = c->peer_server_port();
    auto address = IPAddress::parse(c->peer_host());
    // Left out are peers without a server port and hosts that do not parse as an IP address, so
    // each result is an address with a port to dial.
    if (!port || !address) continue;
    out.emplace_back(address->to_string(), uint16(*port));
  }
  return out;
}

bool MorvServer::accept_inbound_connections(NodeType peer_type) const {
  if (options_.local_type != NodeType::FULL_NODE) return true;
  const auto& c = options_.config;
  std::int64_t limit;
  switch (peer_type) {
    case NodeType::FULL_NODE:
      // If the outbound target exceeds the total, this is negative and no inbound full node gets
      // in, while accept_pause_limit gives no pause at all for the same values.
      limit = c.target_peer_count - c.target_outbound_peer_count;
      break;
    case NodeType::WALLET:
      limit = c.max_inbound_wallet;
      break;
    case NodeType::FARMER:
      limit = c.max_inbound_farmer;
      break;
    case NodeType::TIMELORD:
      limit = c.max_inbound_timelord;
      break;
    default:
      // Types without a limit of their own, such as an introducer, are accepted whatever their
      // number.
      return true;
  }
  // Only accepted links count, not the ones we dialed, and the newcomer is not among them yet.
  // With the default farmer limit of 10, the tenth passes as 9 < 10 and the eleventh is refused as
  // 10 < 10 fails.
  const auto inbound = static_cast<std::int64_t>(get_connections(peer_type, false).size());
  return inbound < limit;
}

bool MorvServer::is_trusted_peer(const Connection& connection, const std::set<std::string>& trusted_peers) const {
  return morv::is_trusted_peer(connection->peer_host(), connection->peer_node_id(), trusted_peers,
                               options_.config.testing);
}

Task<std::optional<PeerInfo>> MorvServer::get_peer_info() {
  auto self = shared_from_this();
  if (options_.config.ip_echo_services.empty()) co_return std::nullopt;
  // The context is kept after the first success. On failure it stays empty, so the next call tries
  // the CA bundle again.
  if (!ip_echo_context_) {
    try {
      ip_echo_context_ = ssl_context_for_root(options_.ip_echo_ca_bundle, options_.check_permissions);
    } catch (const std::exception& e) {
      log_.warning("Cannot ask for this host's public address: {}", e.what());
      co_return std::nullopt;
    }
  }
  std::optional<std::string> text;
  for (const std::string& url : options_.config.ip_echo_services) {
    try {
      auto get = rpc::https_get(ip_echo_context_, url, kMaxIpEchoAnswer, options_.ip_echo_timeout);
      rpc::HttpAnswer answer = co_await std::move(get);
      if (answer.status == 200) {
        text = std::move(answer.body);
        break;
      }
      log_.debug("IP echo service {} answered with status {}", url, answer.status);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // our caller was cancelled
      log_.debug("IP echo service {} failed: {}", url, e.what());
    } catch (const std::exception& e) {
      log_.debug("IP echo service {} failed: {}", url, e.what());
    }
  }
  if (!text) co_return std::nullopt;
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  auto address = IPAddress::parse(*text);
  if (!address) co_return std::nullopt;
  // The service reports only the address; the port is our own. Before start has opened the
  // listener this is still the configured port, which may be 0.
  co_return PeerInfo(address->to_string(), uint16(port_));
}

// ---- Idle collector ----

Task<void> MorvServer::gc_loop(std::shared_ptr<MorvServer> self) {
  // Read once while the server is still held, so the round length stays fixed for the life of the
  // loop.
  const std::chrono::milliseconds interval = self->options_.gc_interval.value_or(
      self->options_.is_crawler ? std::chrono::milliseconds(kCrawlerGcInterval)
                                : std::chrono::milliseconds(kGcInterval));
  // A weak reference between rounds: the collector must not keep its server.
  std::weak_ptr<MorvServer> weak = self;
  self.reset();
  while (true) {
    co_await async::sleep(interval);
    // The strong reference ends with the loop body, so the server is held during a round but not
    // during the sleep. If it has gone meanwhile, the collector ends.
    auto s = weak.lock();
    if (!s) co_return;
    s->collect_garbage();
  }
}

void MorvServer::collect_garbage() {
  // erase hands back the next iterator; stepping on from the erased one would be undefined.
  for (auto it = all_connections_.begin(); it != all_connections_.end();) {
    it = it->second->closed() ? all_connections_.erase(it) : std::next(it);
  }
  const NodeType type = options_.local_type;
  if (type == NodeType::FULL_NODE || type == NodeType::WALLET) {
    const double now = clock_.unix_now();
    // Only links to full nodes are checked for age or silence, and only on a full node or wallet.
    // Farmers, timelords and wallets may stay silent as long as they like.
    for (const Connection& c : get_connections(NodeType::FULL_NODE)) {
      bool stale;
      if (options_.is_crawler) {
        // A crawler link is judged by age alone, however busy it is: made at 100, it is kept at
        // 105 and closed at 106. Other services count silence: last heard at 1000, a link is kept
        // at 2800 and closed at 2801.
        stale = now - c->creation_time() > kCrawlerConnectionSeconds;
      } else {
        // A link that has received nothing yet counts from its creation.
        stale = now - std::max(c->last_message_time(), c->creation_time()) > kIdleSeconds;
      }
      if (stale) {
        log_.debug("Garbage collecting connection {} due to inactivity", c->peer_host());
        start_close(c, 0, kCloseNormal, std::nullopt);
      }
    }
  }
  const double now = clock_.unix_now();
  // Only saves memory, since is_banned already ignores these entries. It runs for every service
  // type, outside the test above.
  std::erase_if(banned_peers_, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace morv
