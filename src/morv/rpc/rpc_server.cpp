/*
 * Answers a service's RPC calls arriving by HTTPS POST or over a WebSocket link to the daemon, and
 * pushes state changes over that link. Both ways in lead to `handle_route`, which runs a handler
 * from one shared table and turns its exceptions into failure answers. The link's coroutine
 * reconnects after a loss and publishes the current socket in `websocket`, which pushes use;
 * writes to it take turns through a mutex. A server is constructed, started and optionally linked,
 * then shut down with `close` followed by `await_closed`.
 */
#include "morv/rpc/rpc_server.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "morv/async/event.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_transport.hpp"
#include "morv/rpc/secure_websocket.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log.hpp"
#include "morv/util/paths.hpp"

namespace morv::rpc {

namespace {

const Logger& rpc_log() {
  static const Logger log("morv.rpc.rpc_server");
  return log;
}

// The pause before the daemon link is dialled again after any loss.
constexpr auto kDaemonRetry = std::chrono::seconds(2);

// Largest message taken from the daemon: far above any message it relays,
// small enough that a runaway peer cannot exhaust memory.
constexpr std::size_t kDaemonMessageLimit = 52428800;

// The changes after which user interfaces also get the new connection list.
bool is_connection_change(const std::string& change) {
  return change == "add_connection" || change == "close_connection" || change == "peer_changed_peak";
}

// The text an answer shows for a failure: an RpcError's message, else the
// whole text.
std::string error_text(const std::exception_ptr& e) {
  // Rethrowing is the way to find the type of a stored exception. RpcError must be caught before
  // std::exception, its base, or its short message would give way to the longer what(). `e` must
  // not be null.
  try {
    std::rethrow_exception(e);
  } catch (const RpcError& x) {
    return x.message();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// The one shape of a failed call, used for HTTP and daemon answers alike; RpcClient::fetch turns
// it back into an exception.
Json failure(const std::string& text) { return JsonObject{{"success", false}, {"error", text}}; }

// An object of one member. (Brace lists inside coroutines trip g++ 12.)
Json one_member(std::string key, Json value) {
  JsonObject o;
  o.append(std::move(key), std::move(value));
  return o;
}

}  // namespace

// Paths in the configuration are taken relative to `root`. A missing entry throws from the YAML
// conversion.
RpcTlsFiles rpc_tls_files(const std::filesystem::path& root, const YAML::Node& config) {
  return RpcTlsFiles{
      path_from_root(root, config["private_ssl_ca"]["crt"].as<std::string>()),
      path_from_root(root, config["private_ssl_ca"]["key"].as<std::string>()),
      path_from_root(root, config["daemon_ssl"]["private_crt"].as<std::string>()),
      path_from_root(root, config["daemon_ssl"]["private_key"].as<std::string>()),
  };
}

std::shared_ptr<TlsContext> rpc_server_context(const RpcTlsFiles& files) {
  return ssl_context_for_server(files.ca_crt, files.ca_key, files.crt, files.key);
}

std::shared_ptr<TlsContext> rpc_client_context(const RpcTlsFiles& files) {
  return ssl_context_for_client(files.ca_crt, files.ca_key, files.crt, files.key);
}

// Shared, because the daemon link and the pushes are coroutines that hold a reference to this
// state while they run.
struct RpcServer::Impl : std::enable_shared_from_this<Impl> {
  async::Executor ex;
  std::shared_ptr<RpcApi> api;
  // Not owned and may be null; the connection routes then answer with an error. It must outlive
  // the requests that use it.
  ConnectionControl* connections = nullptr;
  std::function<void()> stop_cb;
  RpcTlsFiles tls;
  std::shared_ptr<TlsContext> client_tls;  // the daemon link's, made by connect_to_daemon
  RpcServerOptions options;
  RouteTable routes;
  std::vector<std::string> order;  // route paths, the service's first
  std::unique_ptr<detail::HttpsListener> listener;
  bool shut_down = false;
  bool daemon_started = false;
  async::TaskHandle daemon_task;
  // Set while the daemon link is up and reset by daemon_link after a loss, so coroutines copy the
  // pointer before they suspend.
  std::shared_ptr<SecureWebSocket> websocket;
  async::Mutex write_mutex;  // one writer at a time on the daemon link
  async::TaskGroup pushes;
  bool list_push_pending = false;  // a list push that has not read the list yet

  // A path added twice takes the newer handler but keeps its first place in the order.
  void add_route(const std::string& path, RpcHandler h) {
    if (!routes.contains(path)) order.push_back(path);
    routes[path] = std::move(h);
  }

  // Adds the service's routes before the common ones, so a common route replaces a service route
  // of the same path. With a table of /a, /b and /c and a route_order of /c, the order becomes /c,
  // /a, /b and then the common routes; adding /c again in the second loop changes nothing.
  void build_routes() {
    const RouteTable table = api->get_routes();
    for (const std::string& path : api->route_order()) {
      // A listed path that the table lacks is skipped, so the order cannot name a route without a
      // handler.
      if (const auto it = table.find(path); it != table.end()) add_route(path, it->second);
    }
    for (const auto& [path, h] : table) add_route(path, h);
    add_route("/get_connections", [this](Json r) { return get_connections(std::move(r)); });
    add_route("/open_connection", [this](Json r) { return open_connection(std::move(r)); });
    add_route("/close_connection", [this](Json r) { return close_connection(std::move(r)); });
    add_route("/stop_node", [this](Json) -> async::Task<Json> {
      // Runs before the answer is sent. If it closes the server, the HTTPS listener leaves this
      // busy connection open until the answer is written.
      if (stop_cb) stop_cb();
      co_return Json(JsonObject{});
    });
    add_route("/get_routes", [this](Json) -> async::Task<Json> {
      JsonArray list;
      for (const auto& p : order) list.emplace_back(p);
      co_return one_member("routes", std::move(list));
    });
    add_route("/healthz", [](Json) -> async::Task<Json> { co_return one_member("success", true); });
  }

  ConnectionControl& need_connections() const {
    if (connections == nullptr) throw RpcError("Global connections is not set");
    return *connections;
  }

  async::Task<Json> get_connections(Json request) {
    auto& c = need_connections();
    std::optional<std::int64_t> node_type;
    // A request that is not an object, or has no `node_type` or a null one, asks for connections
    // of all types.
    if (const Json* t = request.is_object() ? request.find("node_type") : nullptr; t && !t->is_null()) {
      node_type = t->as_int<int64>().value();
    }
    co_return one_member("connections", c.get_connections(node_type));
  }

  async::Task<Json> open_connection(Json request) {
    auto& c = need_connections();
    std::string host = request.at("host").as_string();
    auto port = request.at("port").as_int<uint16>().value();
    if (!co_await c.open_connection(host, port)) {
      // A failed dial is an expected outcome, so it is returned as an answer; throwing would also
      // log a warning in handle_route.
      co_return failure("could not connect to " + host + ":" + std::to_string(port));
    }
    co_return Json(JsonObject{});
  }

  async::Task<Json> close_connection(Json request) {
    auto& c = need_connections();
    Bytes node_id = hexstr_to_bytes(request.at("node_id").as_string());
    if (co_await c.close_connection(node_id) == 0) {
      throw RpcError("Connection with node_id " + to_hex(node_id) + " does not exist");
    }
    co_return Json(JsonObject{});
  }

  // Runs a handler and lets its exceptions through. A null answer becomes an object first, because
  // `success` is added to it next. The table is filled in the constructor and not changed
  // afterwards, so `it` stays valid while the handler is suspended.
  async::Task<Json> run_route(const std::string& path, Json request) {
    auto it = routes.find(path);
    if (it == routes.end()) throw RpcError("unknown route " + path);
    Json answer = co_await it->second(std::move(request));
    if (answer.is_null()) answer = JsonObject{};
    add_success_when_absent(answer);
    co_return answer;
  }

  // The guarded form of run_route: a failing handler gives a logged warning and an answer with
  // `success` false instead of an exception.
  async::Task<Json> handle_route(std::string path, Json request) {
    std::exception_ptr err;
    try {
      co_return co_await run_route(path, std::move(request));
    } catch (const boost::system::system_error& e) {
      // Cancellation is not a failed call, so it passes through and lets the surrounding task end.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      err = std::current_exception();
    } catch (...) {
      err = std::current_exception();
    }
    rpc_log().warning("Error while handling message: {}", async::describe_exception(err));
    co_return failure(error_text(err));
  }

  // The status tells about the request, not the result: 500 for a body that is not JSON, 404 for
  // an unknown path, and 200 even when the route failed, in which case `success` is false in the
  // body. The body is parsed first, so bad JSON sent to an unknown path gives 500.
  async::Task<detail::HttpAnswer> handle_http(std::string path, std::string body) {
    Json request;
    try {
      request = Json::parse(body);
    } catch (const std::exception&) {
      co_return detail::HttpAnswer{500, "{}"};
    }
    if (!routes.contains(path)) co_return detail::HttpAnswer{404, "{}"};
    Json answer = co_await handle_route(path, std::move(request));
    co_return detail::HttpAnswer{200, dict_to_json_str(answer)};
  }

  // Returns the text to send back, or nothing when no reply is due. Bad JSON and messages that are
  // not objects are logged and dropped, since there is no request to answer.
  async::Task<std::optional<std::string>> handle_daemon_message(std::string text) {
    Json message;
    try {
      message = Json::parse(text);
      if (!message.is_object()) throw ValueError("message is not an object");
    } catch (const std::exception& e) {
      rpc_log().warning("Error while handling message: {}", e.what());
      co_return std::nullopt;
    }
    const Json* command_value = message.find("command");
    // A missing or non-text command becomes empty and normally ends in the unknown_command answer
    // below.
    std::string command = command_value && command_value->is_string() ? command_value->as_string() : "";
    rpc_log().debug("Rpc call <- {}", command);
    // An acknowledgement answers something this side sent; replying to it could keep both sides
    // answering each other.
    if (const Json* ack = message.find("ack"); ack && ack->is_bool() && ack->as_bool()) co_return std::nullopt;
    Json answer;
    if (command == "ping") {
      answer = pong();
    } else if (!routes.contains("/" + command)) {
      rpc_log().warning("Error while handling message: unknown_command {}", command);
      answer = failure("unknown_command " + command);
    } else {
      const Json* data = message.find("data");
      // Handlers may look up members directly, so absent or null data is replaced by an empty
      // object.
      Json request = data && !data->is_null() ? *data : Json(JsonObject{});
      answer = co_await handle_route("/" + command, std::move(request));
    }
    if (answer.is_object() && answer.as_object().empty()) co_return std::nullopt;
    rpc_log().debug("Rpc response -> {}", command);
    co_return format_response(message, std::move(answer));
  }

  // The state is checked after the lock is taken, because the link may close while this writer
  // waits its turn. On a closed link the text is dropped silently.
  async::Task<void> send(std::shared_ptr<SecureWebSocket> ws, std::string text) {
    auto guard = co_await write_mutex.lock();
    if (ws->is_open()) co_await ws->write_text(std::move(text));
  }

  // Connects, registers the service, then reads and answers until the link is lost, and starts
  // again after a pause. Messages are handled one at a time: the next is read only after the reply
  // to the last has been sent, so a slow route delays the calls behind it.
  async::Task<void> daemon_link(std::string host, std::uint16_t port) {
    auto self = shared_from_this();
    while (!shut_down) {
      // A new socket for each attempt, since a closed WebSocket stream cannot be connected again.
      // Pushes holding the old one find it closed and stop.
      auto ws = std::make_shared<SecureWebSocket>(ex, client_tls, kDaemonMessageLimit);
      try {
        co_await ws->connect(host, port, options.daemon_heartbeat);
        websocket = ws;
        co_await send(ws, create_payload("register_service", one_member("service", api->service_name()),
                                         api->service_name(), "daemon"));
        std::string error;
        while (auto text = co_await ws->read_text(error)) {
          auto trimmed = std::string(trim(*text));
          if (auto reply = co_await handle_daemon_message(std::move(trimmed))) co_await send(ws, std::move(*reply));
        }
        if (!error.empty()) rpc_log().error("Error during receive {}", error);
      } catch (const boost::system::system_error& e) {
        // An aborted operation ends the loop only during shutdown; otherwise it counts as a lost
        // link and is retried.
        if (e.code() == boost::asio::error::operation_aborted && shut_down) break;
        if (e.code() == boost::asio::error::connection_refused) {
          rpc_log().warning("Cannot connect to daemon at wss://{}:{}", host, port);
        } else {
          rpc_log().error("Exception: {}", e.what());
        }
      } catch (const std::exception& e) {
        rpc_log().error("Exception: {}", e.what());
      }
      ws->close();
      websocket.reset();
      // Checked again here so that shutdown does not wait out the retry pause.
      if (shut_down) break;
      co_await async::sleep(kDaemonRetry);
    }
  }

  // The result is a view into `s`, so the caller copies it before the text goes away. For "
  // {}\n", b is 2 and the last non-blank is at 3, giving two characters from 2.
  static std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    auto b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
  }

  // Asks the service which messages a change calls for and sends them in order. The socket is
  // copied at the start, so if the link drops and returns meanwhile, the rest are not sent on the
  // new one.
  async::Task<void> push(std::string change, Json data) {
    auto self = shared_from_this();
    auto ws = websocket;
    if (!ws) co_return;
    try {
      // `change` is passed as a copy because it is needed again after the sends.
      std::vector<Json> messages = co_await api->state_changed(change, data);
      for (auto& m : messages) {
        if (m.is_object()) add_success_when_absent(m.as_object()["data"]);
        if (!ws->is_open()) break;
        co_await send(ws, dict_to_json_str(m));
      }
    } catch (const std::exception& e) {
      rpc_log().warning("Sending data failed. Exception {}.", e.what());
    }
    // Outside the try block, so the connection list is still scheduled when the change's own
    // messages failed.
    if (is_connection_change(change)) connections_changed();
  }

  // Merges bursts: while a scheduled push has not yet started, further changes add nothing, as
  // that push will read the newest list. Three changes in a row before it runs give one message.
  void connections_changed() {
    if (connections == nullptr || !websocket || !websocket->is_open() || list_push_pending) return;
    list_push_pending = true;
    pushes.spawn(ex, "connection list", push_connections());
  }

  async::Task<void> push_connections() {
    auto self = shared_from_this();
    // Cleared before the list is read. Cleared afterwards, a change arriving during the read or
    // the send would be dropped and user interfaces would keep an old list.
    list_push_pending = false;
    auto ws = websocket;
    if (!ws) co_return;
    try {
      // run_route, not handle_route, so that a failure lands in the catch below and is logged
      // instead of being pushed as if it were a list.
      Json list = co_await run_route("/get_connections", JsonObject{});
      Json message = create_payload_dict("get_connections", std::move(list), api->service_name(), "wallet_ui");
      if (ws->is_open()) co_await send(ws, dict_to_json_str(message));
    } catch (const std::exception& e) {
      rpc_log().warning("Sending data failed. Exception {}.", e.what());
    }
  }
};

// Builds the route table but opens no socket. `api` must not be null, as its routes are read here,
// and it is stored before build_routes for that reason.
RpcServer::RpcServer(async::Executor ex, std::shared_ptr<RpcApi> api, ConnectionControl* connections,
                     std::function<void()> stop_cb, RpcTlsFiles tls, RpcServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = ex;
  impl_->api = std::move(api);
  impl_->connections = connections;
  impl_->stop_cb = std::move(stop_cb);
  impl_->tls = std::move(tls);
  impl_->options = options;
  impl_->build_routes();
}

// A destructor cannot wait, so this merely asks the tasks to stop. For an orderly end, call
// close() and await await_closed() first.
RpcServer::~RpcServer() {
  close();
  impl_->daemon_task.cancel();
  impl_->pushes.cancel_all();
}

std::string RpcServer::service_name() const { return impl_->api->service_name(); }

// May be called once: the listener is kept after close(), so a later call throws as well. Throws
// when the TLS files or the address cannot be used.
void RpcServer::start(const std::string& host, std::uint16_t port) {
  if (impl_->listener) throw RpcError("RpcServer already started");
  // A plain pointer, because Impl owns the listener that stores this handler and a shared one
  // would form a cycle that is never freed. Impl must therefore outlive running requests, which
  // await_closed waits for.
  auto* impl = impl_.get();
  impl_->listener = std::make_unique<detail::HttpsListener>(
      impl_->ex, rpc_server_context(impl_->tls), host, port, impl_->options.body_limit,
      [impl](std::string path, std::string body) { return impl->handle_http(std::move(path), std::move(body)); });
}

std::uint16_t RpcServer::listen_port() const {
  if (!impl_->listener) throw RpcError("RpcServer is not started");
  return impl_->listener->port();
}

void RpcServer::connect_to_daemon(const std::string& host, std::uint16_t port) {
  if (impl_->daemon_started) throw RpcError("Already connected to the daemon");
  // Made before the flag is set, so that a failure to load the TLS files leaves the server free to
  // try again, and before the link starts, which reads it.
  impl_->client_tls = rpc_client_context(impl_->tls);
  impl_->daemon_started = true;
  impl_->daemon_task = async::spawn_logged(impl_->ex, "daemon link", impl_->daemon_link(host, port));
}

// Returns at once and may be called repeatedly. It stops HTTPS accepting and sets the flag that
// the daemon link checks; await_closed is what ends that link.
void RpcServer::close() {
  impl_->shut_down = true;
  if (impl_->listener) impl_->listener->close();
}

// Meant to follow close(), without which the wait for the listener would not end. `keep` holds the
// state through the waits.
async::Task<void> RpcServer::await_closed() {
  auto keep = impl_;
  if (keep->websocket) keep->websocket->close();
  if (keep->listener) co_await keep->listener->await_closed();
  if (keep->daemon_task.valid()) {
    // Wakes the link if it is reading or in its retry pause.
    keep->daemon_task.cancel();
    co_await keep->daemon_task.wait();
  }
  // Pushes go last, because a request or daemon call that was still finishing may have started
  // one.
  keep->pushes.cancel_all();
  co_await keep->pushes.wait_all();
}

// Does not wait for the sending. A change reported while the daemon link is down is dropped, not
// queued for the next connection.
void RpcServer::state_changed(const std::string& change, const Json& data) {
  if (!impl_->websocket || !impl_->websocket->is_open()) return;
  impl_->pushes.spawn(impl_->ex, "state_changed " + change, impl_->push(change, data));
}

void RpcServer::connections_changed() { impl_->connections_changed(); }

std::vector<std::string> RpcServer::route_paths() const { return impl_->order; }

async::Task<Json> RpcServer::handle_route(const std::string& path, Json request) {
  // Keeps the state alive if the server object is destroyed while the handler is suspended.
  auto keep = impl_;
  co_return co_await keep->handle_route(path, std::move(request));
}

async::Task<std::optional<std::string>> RpcServer::handle_daemon_message(std::string text) {
  auto keep = impl_;
  co_return co_await keep->handle_daemon_message(std::move(text));
}

// Builds, starts and optionally links a server from the configuration. A failure is logged and
// rethrown, so the caller gets either a running server or an exception.
std::unique_ptr<RpcServer> start_rpc_server(
    async::Executor ex, std::shared_ptr<RpcApi> api, ConnectionControl* connections,
    const std::function<void(StateChangedCallback)>& set_state_changed, const std::string& self_hostname,
    std::uint16_t daemon_port, std::uint16_t rpc_port, std::function<void()> stop_cb,
    const std::filesystem::path& root, const YAML::Node& config, bool connect_to_daemon, std::size_t body_limit) {
  try {
    RpcServerOptions options;
    options.body_limit = body_limit;
    // Settings absent from the configuration keep the defaults of RpcServerOptions.
    if (config["prefer_ipv6"]) options.prefer_ipv6 = str2bool(config["prefer_ipv6"].as<std::string>());
    if (config["daemon_heartbeat"]) options.daemon_heartbeat = config["daemon_heartbeat"].as<double>();
    auto server = std::make_unique<RpcServer>(ex, std::move(api), connections, std::move(stop_cb),
                                              rpc_tls_files(root, config), options);
    RpcServer* s = server.get();
    if (set_state_changed) {
      // Holds a plain pointer, which stays valid when the unique_ptr is moved but not after the
      // server is destroyed; the node must stop reporting changes by then.
      set_state_changed([s](const std::string& change, const Json& data) { s->state_changed(change, data); });
    }
    server->start(self_hostname, rpc_port);
    // Last, so that a port that cannot be bound fails before a daemon link is begun.
    if (connect_to_daemon) server->connect_to_daemon(self_hostname, daemon_port);
    return server;
  } catch (const std::exception& e) {
    rpc_log().error("Starting RPC server failed. Exception {}", e.what());
    throw;
  }
}

}  // namespace morv::rpc
