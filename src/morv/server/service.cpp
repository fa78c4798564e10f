/*
 * Runs one service: it builds the peer server from configuration, starts node, peer server and RPC
 * server in order, keeps configured peers connected, and shuts everything down. The constructor
 * only wires the parts together; start() brings them up, stop() begins closing without waiting,
 * and wait_closed() waits for the end and resets the state. run() joins these under a lock that
 * admits one copy of the service. State that coroutines and callbacks need is held in a shared
 * Impl, which can outlive the Service object. Configured peers are resolved, dialled and
 * re-resolved by a background loop that stop() cancels.
 */
#include "morv/server/service.hpp"

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "morv/async/event.hpp"
#include "morv/async/file_lock.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/server/network.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/server/upnp.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"
#include "morv/util/process_title.hpp"
#include "morv/util/version.hpp"

namespace morv::server {

namespace {

const Logger& service_log() {
  static const Logger log("morv.server.service");
  return log;
}

// The run lock is contended only by a second copy of the same service; one
// second tells a running holder from one that is just exiting.
constexpr auto kRunLockTimeout = std::chrono::seconds(1);

// Takes the node rather than looking up the key itself, so that a value picked from the wallet's
// section gets the same checks; `key` serves only the error text.
int required_percent(const YAML::Node& n, const char* key) {
  if (!n || n.IsNull()) throw std::invalid_argument(std::string("missing configuration key ") + key);
  int v = n.as<int>();
  if (v == 0) throw std::invalid_argument(std::string("configuration key ") + key + " must not be zero");
  return v;
}

template <class T>
T required(const YAML::Node& config, const char* key) {
  // An absent key and an explicit null are treated alike. A value that does not convert to T makes
  // as<T>() throw yaml-cpp's own exception instead.
  const YAML::Node n = config[key];
  if (!n || n.IsNull()) throw std::invalid_argument(std::string("missing configuration key ") + key);
  return n.as<T>();
}

}  // namespace

ServiceSettings read_service_settings(const YAML::Node& config, const std::string& service_name, bool is_wallet) {
  ServiceSettings s;
  s.ping_interval = required<double>(config, "ping_interval");
  s.self_hostname = required<std::string>(config, "self_hostname");
  s.daemon_port = required<std::uint16_t>(config, "daemon_port");
  // Read as text and handed to str2bool; when the key is absent the default of ServiceSettings
  // stands.
  if (config["prefer_ipv6"]) s.prefer_ipv6 = str2bool(config["prefer_ipv6"].as<std::string>());
  YAML::Node inbound = config["inbound_rate_limit_percent"];
  // A wallet's own section overrides the top-level inbound limit: with 100 at the top and 60 in
  // the section, 60 is used.
  if (is_wallet) {
    const YAML::Node section = config[service_name];
    // reset(), not assignment: assigning a Node writes into the node it refers to.
    if (section && section["inbound_rate_limit_percent"]) inbound.reset(section["inbound_rate_limit_percent"]);
  }
  s.inbound_rate_limit_percent = required_percent(inbound, "inbound_rate_limit_percent");
  // For a wallet the configured outbound limit is not read at all, so a missing or zero value
  // there raises no error.
  s.outbound_rate_limit_percent = is_wallet ? kWalletOutboundRateLimitPercent
                                            : required_percent(config["outbound_rate_limit_percent"],
                                                               "outbound_rate_limit_percent");
  return s;
}

async::Task<PeerInfo> resolve_host(std::string host, std::uint16_t port, bool prefer_ipv6) {
  auto resolving = resolve(std::move(host), prefer_ipv6);
  const IPAddress address = co_await std::move(resolving);
  co_return PeerInfo(address.to_string(), std::int64_t{port});
}

namespace {

// The service's own peer server, with the certificates its configuration names.
// `connections_changed` runs whenever a link is added or closed.
std::shared_ptr<PeerServer> make_morv_server(const async::Executor& ex, const ServiceOptions& o,
                                             const ServiceSettings& settings, const YAML::Node& section,
                                             const std::shared_ptr<ServiceNode>& node,
                                             const std::function<void()>& connections_changed) {
  MorvServer::Options m;
  m.port = o.advertised_port;
  m.local_type = o.node_type;
  // An override replaces the default capabilities as a whole; the two are not merged.
  m.capabilities = o.override_capabilities.value_or(default_capabilities());
  m.network_id = o.network_id;
  m.inbound_rate_limit_percent = static_cast<std::uint64_t>(settings.inbound_rate_limit_percent);
  m.outbound_rate_limit_percent = static_cast<std::uint64_t>(settings.outbound_rate_limit_percent);
  m.api = o.peer_api;
  m.api_table = o.api_table;
  m.private_ca = private_ssl_ca_paths(o.root, o.config);
  m.network_ca = morv_ssl_ca_paths(o.root, o.config);
  // A harvester only ever links inside its installation; full nodes,
  // timelords and introducers link only with public pairs.
  const NodeType t = o.node_type;
  // Node types outside both tests, such as a wallet, get both pairs.
  if (t != NodeType::FULL_NODE && t != NodeType::TIMELORD && t != NodeType::INTRODUCER) {
    m.private_cert = private_ssl_paths(o.root, section);
  }
  if (t != NodeType::HARVESTER) m.public_cert = public_ssl_paths(o.root, section);
  m.check_permissions = o.check_ssl_permissions;
  m.config = read_morv_server_config(section);
  m.is_crawler = node->is_crawler();
  // The server's callback holds the node weakly, so it does not keep the node alive. If the node
  // is gone when a link closes, its handler is skipped but the connection change is still
  // reported.
  std::weak_ptr<ServiceNode> weak = node;
  m.on_disconnect = [weak, connections_changed](const MorvServer::Connection& c) {
    if (auto n = weak.lock()) n->on_disconnect(c);
    connections_changed();
  };
  m.on_connect = o.on_connect_callback;
  m.on_connection_added = [connections_changed](const MorvServer::Connection&) { connections_changed(); };
  m.log_name = o.service_name + "_server";
  return MorvServer::create(ex, std::move(m));
}

// The common RPC routes' view of the service's MorvServer.
class ServiceConnections final : public rpc::ConnectionControl {
 public:
  // All four are kept as references, so the options and settings passed in must be objects that
  // outlive this one; the Service constructor passes its own members.
  ServiceConnections(MorvServer& server, ServiceNode& node, const ServiceOptions& options,
                     const ServiceSettings& settings)
      : server_(server), node_(node), options_(options), settings_(settings) {}

  JsonArray get_connections(std::optional<std::int64_t> node_type) override {
    std::optional<NodeType> type;
    // The number is cast without a range check, and with no number `type` stays empty.
    if (node_type) type = static_cast<NodeType>(*node_type);
    JsonArray list;
    for (const MorvServer::Connection& c : server_.get_connections(type)) {
      JsonObject fields;
      const std::optional<NodeType> t = c->connection_type();
      // A peer whose type is not known is listed with a JSON null, so the field is present in each
      // entry.
      fields.append("type", t ? Json(static_cast<std::int64_t>(*t)) : Json(nullptr));
      fields.append("local_port", c->local_port());
      fields.append("peer_host", c->peer_host());
      fields.append("peer_port", c->peer_port());
      const std::optional<std::uint16_t> server_port = c->peer_server_port();
      fields.append("peer_server_port", server_port ? Json(*server_port) : Json(nullptr));
      fields.append("node_id", "0x" + c->peer_node_id().to_string());
      fields.append("creation_time", c->creation_time());
      fields.append("bytes_read", c->bytes_read());
      fields.append("bytes_written", c->bytes_written());
      fields.append("last_message_time", c->last_message_time());
      // The node appends its own fields after the common ones.
      node_.describe_connection(*c, fields);
      list.push_back(Json(std::move(fields)));
    }
    return list;
  }

  async::Task<bool> open_connection(std::string host, std::uint16_t port) override {
    std::optional<PeerInfo> target;
    try {
      auto resolved = co_await options_.resolver(host, port, settings_.prefer_ipv6);
      target = std::move(resolved);
    } catch (const boost::system::system_error& e) {
      // A cancelled task must end, so the abort is rethrown; the other resolution errors are
      // logged and become a false result.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      service_log().info("Failed to resolve {}: {}", host, e.what());
    } catch (const std::exception& e) {
      service_log().info("Failed to resolve {}: {}", host, e.what());
    }
    if (!target) co_return false;
    const bool connected = co_await server_.start_client(*target, options_.on_connect_callback, false);
    co_return connected;
  }

  async::Task<std::size_t> close_connection(Bytes node_id) override {
    std::size_t closed = 0;
    for (const MorvServer::Connection& c : server_.get_connections()) {
      // The four-iterator form also compares lengths, so an id that is too short or too long
      // matches nothing instead of reading past the end.
      if (!std::equal(node_id.begin(), node_id.end(), c->peer_node_id().begin(), c->peer_node_id().end())) continue;
      // Connections are closed one after another, each awaited. The count covers several links to
      // the same node id, and is 0 when none matched.
      co_await c->close();
      ++closed;
    }
    co_return closed;
  }

 private:
  MorvServer& server_;
  ServiceNode& node_;
  const ServiceOptions& options_;
  const ServiceSettings& settings_;
};

}  // namespace

// Held by shared_ptr: reconnect_loop and wait_closed take a reference of their own, and the
// connection callback a weak one.
struct Service::Impl {
  bool started = false;
  // Set by stop() and cleared at the end of wait_closed(), so repeated stop requests in between do
  // nothing.
  bool stopping = false;
  async::Event stopped_event;
  // The name is kept beside its address so that it can be looked up again when dialling fails. An
  // empty `resolved` means no lookup has succeeded yet.
  struct ConfiguredPeer {
    UnresolvedPeerInfo unresolved;
    std::optional<PeerInfo> resolved;
  };
  std::vector<ConfiguredPeer> peers;
  async::TaskHandle reconnect_task;
  std::unique_ptr<Upnp> upnp;
  std::unique_ptr<boost::asio::signal_set> signals;
  // The process that installed the signal handlers; a forked child sees a different pid.
  pid_t main_pid = 0;
  // The common routes' controls over the MorvServer (unless the options
  // bring their own), and the RPC server told of connection changes.
  std::unique_ptr<ServiceConnections> connections;
  // Not owned. Null until start() has created the RPC server, and cleared in the destructor.
  rpc::RpcServer* rpc = nullptr;
};

Service::Service(async::Executor ex, std::shared_ptr<ServiceNode> node, ServiceOptions options)
    : ex_(ex), options_(std::move(options)), node_(std::move(node)), impl_(std::make_shared<Impl>()) {
  // Done before any server is created, so a bad configuration makes construction fail early.
  settings_ = read_service_settings(options_.config, options_.service_name, options_.is_wallet);
  for (auto& p : options_.connect_peers) impl_->peers.push_back({p, std::nullopt});
  const YAML::Node section = options_.config[options_.service_name];
  std::weak_ptr<Impl> weak = impl_;
  auto connections_changed = [weak] {
    // Changes that arrive before the RPC server exists, or after the service is destroyed, are
    // dropped here.
    if (auto impl = weak.lock(); impl && impl->rpc != nullptr) impl->rpc->connections_changed();
  };
  server_ = options_.make_server ? options_.make_server(settings_, section)
                                 : make_morv_server(ex_, options_, settings_, section, node_, connections_changed);
  // Controls brought by the options win. Otherwise they are built only if the server really is a
  // MorvServer; with another PeerServer from make_server the pointer stays null. impl_ owns the
  // object and options_ just points to it.
  if (options_.rpc_connections == nullptr) {
    if (auto* morv_server = dynamic_cast<MorvServer*>(server_.get())) {
      impl_->connections = std::make_unique<ServiceConnections>(*morv_server, *node_, options_, settings_);
      options_.rpc_connections = impl_->connections.get();
    }
  }
  // Provisional: start() reads the port again once the server is up.
  port_ = server_->port();
  if (!node_->set_server(*server_)) service_log().warning("No set_server method for {}", options_.service_name);
  service_log().info("Starting service {} ...", options_.service_name);
  service_log().info("morv-blockchain version: {}", morv_full_version_str());
}

Service::~Service() {
  // A coroutine may still hold the Impl after this object is gone, so the pointer to the RPC
  // server is cleared to turn later change reports into no-ops.
  impl_->rpc = nullptr;
  if (impl_->reconnect_task.valid()) impl_->reconnect_task.cancel();
}

void Service::setup_process_global_state() {
  set_process_title("morv_" + options_.service_name);
  impl_->main_pid = ::getpid();
  impl_->signals = std::make_unique<boost::asio::signal_set>(ex_, SIGINT, SIGTERM);
  // async_wait delivers one signal only, so the handler has to arm the next wait. The lambda
  // receives itself as an argument, and the handler keeps a copy, because a lambda cannot name
  // itself.
  auto wait = [this](auto&& self) -> void {
    impl_->signals->async_wait([this, self](const boost::system::error_code& ec, int signal_number) {
      // Destroying or cancelling the signal set completes the wait with an error; returning before
      // touching `this` ends the chain.
      if (ec) return;
      service_log().info("got signal {}", signal_number);
      // A child process that inherited the handlers logs the signal but does not stop the service.
      if (::getpid() == impl_->main_pid) stop();
      self(self);
    });
  };
  wait(wait);
}

async::Task<void> Service::run() {
  std::filesystem::path run_path = options_.root / "run" / options_.service_name;
  // Lives in the coroutine frame, so the lock is held until wait_closed() has finished, not merely
  // until stop() is called.
  std::optional<Lockfile> lock;
  try {
    async::FileLockOptions o;
    // Limits the wait for the lock; when it cannot be had, the LockfileError below leaves `lock`
    // empty and the service reports that it is already running.
    o.timeout = kRunLockTimeout;
    lock.emplace(co_await async::acquire_lockfile(run_path, o));
  } catch (const LockfileError&) {
  }
  if (!lock) {
    std::string text = options_.service_name + ": already running";
    service_log().error("{}", text);
    throw ValueError(text);
  }
  co_await start();
  co_await wait_closed();
}

async::Task<void> Service::start() {
  // A second call returns at once, until wait_closed() clears the flag.
  if (impl_->started) co_return;
  impl_->started = true;
  // The node is started before the server listens, so it is up before the first peer can connect.
  co_await node_->start();
  node_->shut_down = false;
  if (!options_.upnp_ports.empty()) {
    impl_->upnp = std::make_unique<Upnp>(options_.upnp_gateway ? options_.upnp_gateway() : make_system_gateway());
    impl_->upnp->setup();
    for (auto p : options_.upnp_ports) impl_->upnp->remap(p);
  }
  co_await server_->start(options_.listen, settings_.prefer_ipv6);
  // The port may differ from the advertised one once the server listens; the log line and later
  // messages use this value.
  port_ = server_->port();
  // Spawned only after the server has started, because the loop dials through it at once.
  impl_->reconnect_task = async::spawn_logged(ex_, "reconnect " + options_.service_name, reconnect_loop());
  service_log().info("Started {} service on network_id: {} at port {}", options_.service_name, options_.network_id,
                     port_);
  if (options_.rpc_api) {
    auto* node = node_.get();
    rpc_server_ = rpc::start_rpc_server(
        ex_, options_.rpc_api, options_.rpc_connections,
        [node](rpc::StateChangedCallback cb) { node->set_state_changed_callback(std::move(cb)); },
        settings_.self_hostname, settings_.daemon_port, options_.rpc_port, [this] { stop(); }, options_.root,
        options_.config, options_.connect_to_daemon,
        options_.max_request_body_size.value_or(rpc::RpcServerOptions::kDefaultBodyLimit));
    // From here on connection changes reach the RPC server.
    impl_->rpc = rpc_server_.get();
  }
}

// Only begins the shutdown and does not block, which lets signal and RPC callbacks call it
// directly. wait_closed() does the waiting.
void Service::stop() {
  if (impl_->stopping) return;
  impl_->stopping = true;
  service_log().info("Stopping service {} at port {} ...", options_.service_name, port_);
  if (impl_->upnp) {
    for (auto p : options_.upnp_ports) impl_->upnp->release(p);
  }
  service_log().info("Cancelling reconnect task");
  // Cancelled before the connections are closed; otherwise the loop could see a configured peer as
  // disconnected and dial it again.
  if (impl_->reconnect_task.valid()) impl_->reconnect_task.cancel();
  service_log().info("Closing connections");
  server_->close_all();
  node_->close();
  node_->shut_down = true;
  service_log().info("Calling service stop callback");
  if (rpc_server_) {
    service_log().info("Closing RPC server");
    rpc_server_->close();
  }
  // Set last, so a task woken in wait_closed() finds each close already requested.
  impl_->stopped_event.set();
}

async::Task<void> Service::wait_closed() {
  // Keeps the state alive across the awaits below.
  auto keep = impl_;
  co_await keep->stopped_event.wait();
  service_log().info("Waiting for socket to be closed (if opened)");
  service_log().info("Waiting for MorvServer to be closed");
  co_await server_->await_closed();
  if (rpc_server_) {
    service_log().info("Waiting for RPC server");
    co_await rpc_server_->await_closed();
    service_log().info("Closed RPC server");
  }
  service_log().info("Waiting for service _await_closed callback");
  co_await node_->await_closed();
  // Cancelling only requests the end; this waits until the loop has actually finished, before the
  // flags are reset.
  if (keep->reconnect_task.valid()) co_await keep->reconnect_task.wait();
  if (keep->upnp) keep->upnp->shutdown();
  // These resets let start() run again. If the event stayed set, the next wait_closed() would not
  // wait for a stop().
  keep->started = false;
  keep->stopping = false;
  keep->stopped_event.clear();
  service_log().info("Service {} at port {} fully stopped", options_.service_name, port_);
}

// The peer is dialled when the loop reaches it: in the current round if one is under way, else
// after the sleep. Duplicates are not filtered.
void Service::add_peer(UnresolvedPeerInfo peer) { impl_->peers.push_back({std::move(peer), std::nullopt}); }

async::Task<void> Service::reconnect_loop() {
  auto keep = impl_;
  for (;;) {
    // Index walk: add_peer may append while a round awaits.
    for (std::size_t i = 0; i < keep->peers.size(); ++i) {
      // A copy, not a reference: add_peer may grow the vector during an await and move its
      // elements. For the same reason the entry is indexed afresh each time.
      UnresolvedPeerInfo unresolved = keep->peers[i].unresolved;
      if (!keep->peers[i].resolved) {
        try {
          keep->peers[i].resolved =
              co_await options_.resolver(unresolved.host, unresolved.port.value(), settings_.prefer_ipv6);
          service_log().info("Add resolved {}:{}", keep->peers[i].resolved->host(),
                             keep->peers[i].resolved->port().value());
        } catch (const boost::system::system_error& e) {
          if (e.code() == boost::asio::error::operation_aborted) throw;
          service_log().info("Failed to resolve {}: {}", unresolved.host, e.what());
          // `resolved` stays empty, so the lookup is tried again in the next round.
          continue;
        } catch (const std::exception& e) {
          service_log().info("Failed to resolve {}: {}", unresolved.host, e.what());
          continue;
        }
      }
      PeerInfo resolved = *keep->peers[i].resolved;
      bool connected = false;
      for (const auto& c : server_->connected_peers()) {
        // Both host text and port must match, so another service on the same host does not count
        // as this peer.
        if (c.host() == resolved.host() && c.port() == resolved.port()) connected = true;
      }
      if (connected) continue;
      if (co_await server_->start_client(resolved)) continue;
      service_log().info("Failed to connect to {}:{}", resolved.host(), resolved.port().value());
      try {
        PeerInfo fresh = co_await options_.resolver(unresolved.host, unresolved.port.value(), settings_.prefer_ipv6);
        if (!(fresh == resolved)) {
          service_log().info("Host {} changed from {}:{} to {}:{}", unresolved.host, resolved.host(),
                             resolved.port().value(), fresh.host(), fresh.port().value());
          keep->peers[i].resolved = fresh;
        }
      } catch (const boost::system::system_error& e) {
        // Cancellation has to leave the loop, which has no other exit; swallowing it would leave
        // wait_closed() waiting for this task.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        service_log().info("Failed to resolve after connection failure {}: {}", unresolved.host, e.what());
      } catch (const std::exception& e) {
        service_log().info("Failed to resolve after connection failure {}: {}", unresolved.host, e.what());
      }
    }
    // The pause comes after a whole round, not after each peer.
    co_await async::sleep(options_.reconnect_retry);
  }
}

}  // namespace morv::server
