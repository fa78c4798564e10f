/*
 * Runs a WebSocket link to the daemon on a private io_context thread and gives other threads
 * blocking request calls over it. send_request() registers a Pending under its request_id, posts
 * the write to the loop and sleeps until deliver() stores the reply, an error is stored or time
 * runs out. link() dials, reads until the loss, fails what is pending and, with reconnect set,
 * dials again. The flags and the pending map are guarded by one mutex, while the socket and the
 * link task belong to the loop. start() must come before requests; close() joins the thread.
 */
#include "morv/daemon/daemon_proxy.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "morv/async/mutex.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/rpc/secure_websocket.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log.hpp"

namespace morv::daemon {
namespace asio = boost::asio;

namespace {

const Logger& log() {
  static const Logger logger("morv.daemon.daemon_proxy");
  return logger;
}

// The pause before a reconnecting proxy dials again after any loss.
constexpr auto kRedialPause = std::chrono::seconds(2);

constexpr const char* kNotConnected = "Websocket is not connected";

bool is_refusal(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::connection_refused;
  } catch (...) {
    return false;
  }
}

// An object of one member. (Brace lists inside coroutines trip g++ 12.)
Json one_member(std::string key, Json value) {
  JsonObject o;
  o.append(std::move(key), std::move(value));
  return o;
}

// Takes a missing level or a wrong type as false. A reply {"data": {"is_running": true}} gives
// true for "is_running", while 1 or "true" in that place gives false.
bool data_flag(const Json& reply, std::string_view key) {
  const Json* data = reply.is_object() ? reply.find("data") : nullptr;
  const Json* flag = data != nullptr && data->is_object() ? data->find(key) : nullptr;
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

}  // namespace

struct DaemonProxy::Impl {
  // The link's own loop (one thread). Declared first so that it goes last:
  // frames it still holds refer to the members below.
  asio::io_context io{1};

  std::string host;
  std::uint16_t port = 0;
  std::string uri;
  std::shared_ptr<TlsContext> tls;
  DaemonProxyOptions options;

  // Shared between callers and the link thread, under `mutex`.
  struct Pending {
    // At most one of the two gets set: deliver() skips an entry that has an error, and write() and
    // fail_all_pending() skip one that has a reply.
    std::optional<Json> reply;
    std::optional<std::string> error;
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool closed = false;      // no further link will be made
  bool connected = false;   // a link is open now
  bool first_dial_done = false;
  std::exception_ptr first_dial_error;
  bool link_done = false;   // the link task has ended
  bool stopping = false;    // close() has taken charge of the thread
  std::thread::id loop_thread;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending;

  // Loop-only.
  std::shared_ptr<rpc::SecureWebSocket> ws;
  async::Mutex write_mutex;  // one writer at a time on the link
  async::TaskHandle link_task;

  // Keeps io.run() from returning while the loop has nothing to do, such as before start() has
  // posted the link task.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // Caller side.
  void fail_all_pending(const std::string& error) {
    // The caller must hold the mutex. Entries stay in the map, since each waiting send_request()
    // erases its own, and an entry already answered keeps its reply.
    for (auto& [id, p] : pending)
      if (!p->reply && !p->error) p->error = error;
    changed.notify_all();
  }

  // Loop side.
  void deliver(const std::string& text) {
    Json message;
    try {
      message = Json::parse(text);
    } catch (const std::exception& e) {
      log().warning("Ignoring a message from the daemon that is not JSON: {}", e.what());
      return;
    }
    const Json* id = message.is_object() ? message.find("request_id") : nullptr;
    if (id == nullptr || !id->is_string()) return;
    std::lock_guard lock(mutex);
    auto it = pending.find(id->as_string());
    if (it == pending.end() || it->second->reply || it->second->error) return;  // late or foreign
    it->second->reply = std::move(message);
    changed.notify_all();
  }

  async::Task<void> write(std::string text, std::string id) {
    std::optional<std::string> error;
    try {
      // The socket is fetched only once the write lock is held, because link() may have reset ws
      // or put in a new socket during the wait. The local shared_ptr then keeps that socket alive
      // across the suspended write.
      auto guard = co_await write_mutex.lock();
      auto socket = ws;
      if (!socket || !socket->is_open()) {
        error = kNotConnected;
      } else {
        co_await socket->write_text(std::move(text));
      }
    } catch (const std::exception& e) {
      error = std::string(kNotConnected) + ": " + e.what();
    }
    if (error) {
      std::lock_guard lock(mutex);
      if (auto it = pending.find(id); it != pending.end() && !it->second->reply) it->second->error = *error;
      changed.notify_all();
    }
  }

  async::Task<void> link() {
    for (;;) {
      auto socket = std::make_shared<rpc::SecureWebSocket>(io.get_executor(), tls, options.max_message_size);
      ws = socket;
      bool opened = false;
      std::exception_ptr failure;
      try {
        co_await socket->connect(host, port, options.heartbeat);
        opened = true;
        {
          std::lock_guard lock(mutex);
          // close() may have run while the dial was under way; such a link is not reported as
          // connected, so no request is accepted on it.
          connected = !closed;
          first_dial_done = true;
          changed.notify_all();
        }
        std::string error;
        while (auto text = co_await socket->read_text(error)) deliver(*text);
        if (!error.empty()) log().warning("Error during receive {}", error);
        if (options.reconnect) log().info("Close signal received from keychain, we probably timed out.");
      } catch (...) {
        failure = std::current_exception();
      }
      socket->close();
      ws.reset();
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        connected = false;
        // Only a failure of the very first dial is kept for start(). Marking the dial as done here
        // too is what wakes start() when the link did not open.
        if (!opened && !first_dial_done) {
          first_dial_done = true;
          first_dial_error = failure;
        }
        // A reply can only come on the link its request went out on.
        fail_all_pending(kNotConnected);
        // Without reconnect the first loss is final: setting closed makes wait_established()
        // return at once and send_request() refuse further requests, though the thread still has
        // to be joined by close().
        if (!options.reconnect) closed = true;
        stop = closed;
      }
      if (stop) break;
      if (failure) {
        if (is_refusal(failure)) {
          log().warning("Can not connect to keychain at {}.", uri);
        } else {
          log().warning("Exception: {}", async::describe_exception(failure));
        }
      }
      log().info("Reconnecting to keychain at {}.", uri);
      // A close() during the pause cancels the link task, which ends the sleep with an exception,
      // so closing need not wait out the two seconds.
      try {
        co_await async::sleep(kRedialPause);
      } catch (const boost::system::system_error&) {
        break;  // cancelled by close
      }
    }
    // Both ways out of the loop lead here. close() waits for link_done before it stops the
    // io_context, so the coroutine has finished its work on the link by then.
    std::lock_guard lock(mutex);
    connected = false;
    link_done = true;
    changed.notify_all();
  }
};

DaemonProxy::DaemonProxy(std::string host, std::uint16_t port, std::shared_ptr<TlsContext> tls,
                         DaemonProxyOptions options)
    : uri_("wss://" + host + ":" + std::to_string(port) + "/"), impl_(std::make_shared<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->uri = uri_;
  impl_->tls = std::move(tls);
  impl_->options = options;
}

DaemonProxy::~DaemonProxy() { close(); }

void DaemonProxy::start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.started) throw std::logic_error("DaemonProxy already started");
    if (s.closed) throw DaemonLinkError(kNotConnected);
    s.started = true;
    s.work.emplace(s.io.get_executor());
    s.thread = std::thread([&s] { s.io.run(); });
    s.loop_thread = s.thread.get_id();
  }
  // Posted rather than called, because link_task belongs to the loop. close() posts its cancel
  // later to the same single-threaded loop, so it finds the task already set.
  asio::post(s.io, [&s] { s.link_task = async::spawn_logged(s.io.get_executor(), "daemon link", s.link()); });
  if (s.options.reconnect) return;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.first_dial_done; });
  if (s.first_dial_error) {
    // The error is copied and the lock released first, as close() takes the same non-recursive
    // mutex and would deadlock otherwise. It also joins the thread, so a failed dial leaves none
    // running.
    std::exception_ptr error = s.first_dial_error;
    lock.unlock();
    close();
    std::rethrow_exception(error);
  }
}

bool DaemonProxy::wait_established(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->connected || impl_->closed; });
  return impl_->connected;
}

bool DaemonProxy::is_connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connected;
}

Json DaemonProxy::send_request(const Json& request, std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  const Json* id_field = request.is_object() ? request.find("request_id") : nullptr;
  if (id_field == nullptr || !id_field->is_string()) throw std::invalid_argument("request without request_id");
  const std::string id = id_field->as_string();
  auto waiter = std::make_shared<Impl::Pending>();
  {
    // The entry goes into the map before the write is posted, so even an immediate reply finds it.
    // The connection test shares the lock with the insertion: a link lost afterwards fails this
    // entry through fail_all_pending().
    std::lock_guard lock(s.mutex);
    if (std::this_thread::get_id() == s.loop_thread)
      throw std::logic_error("DaemonProxy called from its own link thread");
    if (s.closed || !s.connected) throw DaemonLinkError(kNotConnected);
    if (!s.pending.emplace(id, waiter).second) throw std::invalid_argument("request_id already pending: " + id);
  }
  // The request is turned into text here on the calling thread, so the loop holds no reference to
  // the caller's object, which may be gone after a timeout.
  asio::post(s.io, [&s, text = rpc::dict_to_json_str(request), id]() mutable {
    async::spawn_logged(s.io.get_executor(), "daemon request", s.write(std::move(text), id));
  });
  std::unique_lock lock(s.mutex);
  s.changed.wait_for(lock, timeout, [&] { return waiter->reply || waiter->error; });
  // After a timeout the request is not withdrawn: it may still reach the daemon, and a reply that
  // comes later finds no entry and is dropped by deliver().
  s.pending.erase(id);
  if (waiter->reply) return std::move(*waiter->reply);
  if (waiter->error) throw DaemonLinkError(*waiter->error);
  throw DaemonLinkError("No response from daemon for request_id: " + id);
}

void DaemonProxy::close() {
  Impl& s = *impl_;
  bool running = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.started && std::this_thread::get_id() == s.loop_thread)
      throw std::logic_error("DaemonProxy closed from its own link thread");
    s.closed = true;
    // closed alone can't decide this, because a link without reconnect sets it by itself and the
    // thread must still be joined. stopping lets one call go on to the join; a later call returns
    // at once, perhaps before the join is done.
    running = s.started && !s.stopping;
    s.stopping = true;
    s.fail_all_pending(kNotConnected);
  }
  if (!running) return;
  asio::post(s.io, [&s] {
    if (s.ws) s.ws->close();
    s.link_task.cancel();
  });
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.link_done; });
  }
  // stop() makes run() return even if handlers are still queued, and join() waits for that, after
  // which nothing on the loop touches Impl.
  s.work.reset();
  s.io.stop();
  s.thread.join();
}

Json DaemonProxy::format_request(std::string_view command, Json data) {
  return rpc::create_payload_dict(command, std::move(data), "client", "daemon");
}

Json DaemonProxy::get(const Json& request) { return send_request(request, impl_->options.answer_timeout); }

Json DaemonProxy::ping() { return get(format_request("ping")); }
Json DaemonProxy::get_version() { return get(format_request("get_version")); }
Json DaemonProxy::start_service(std::string_view service_name) {
  return get(format_request("start_service", one_member("service", service_name)));
}
Json DaemonProxy::stop_service(std::string_view service_name) {
  return get(format_request("stop_service", one_member("service", service_name)));
}
Json DaemonProxy::unlock_keyring(std::string_view passphrase) {
  return get(format_request("unlock_keyring", one_member("key", passphrase)));
}
Json DaemonProxy::exit() { return get(format_request("exit")); }
// False covers both a service that is not running and a reply without the flag; a lost link or a
// timeout throws instead.
bool DaemonProxy::is_running(std::string_view service_name) {
  return data_flag(get(format_request("is_running", one_member("service", service_name))), "is_running");
}
bool DaemonProxy::is_keyring_locked() { return data_flag(get(format_request("is_keyring_locked")), "is_keyring_locked"); }

std::unique_ptr<DaemonProxy> connect_to_daemon(const std::string& host, std::uint16_t port,
                                               std::shared_ptr<TlsContext> tls, DaemonProxyOptions options) {
  auto proxy = std::make_unique<DaemonProxy>(host, port, std::move(tls), options);
  proxy->start();
  return proxy;
}

DaemonProxyOptions daemon_proxy_options(const YAML::Node& config) {
  DaemonProxyOptions o;
  o.heartbeat = config_get<double>(config, "daemon_heartbeat", DaemonProxyOptions::kDefaultHeartbeat);
  o.max_message_size =
      config_get<std::size_t>(config, "daemon_max_message_size", DaemonProxyOptions::kDefaultMaxMessageSize);
  return o;
}

std::unique_ptr<DaemonProxy> connect_to_daemon_and_validate(const std::filesystem::path& root,
                                                            const YAML::Node& config, std::ostream& out,
                                                            bool quiet) {
  // Configuration, TLS, dial and ping failures meet in one handler and give the same null result,
  // with the cause in the debug log. After a reply other than "pong", leaving the block destroys
  // the proxy, which closes the link.
  try {
    auto tls = rpc::rpc_client_context(rpc::rpc_tls_files(root, config));
    auto proxy = connect_to_daemon(config_require<std::string>(config, "self_hostname"),
                                   config_require<std::uint16_t>(config, "daemon_port"), std::move(tls),
                                   daemon_proxy_options(config));
    const Json reply = proxy->ping();
    const Json* data = reply.is_object() ? reply.find("data") : nullptr;
    const Json* value = data != nullptr && data->is_object() ? data->find("value") : nullptr;
    if (value != nullptr && value->is_string() && value->as_string() == "pong") return proxy;
  } catch (const std::exception& e) {
    log().debug("Daemon not reached: {}", e.what());
  }
  if (!quiet) out << "Daemon not started yet\n";
  return nullptr;
}

void acquire_connection_to_daemon(const std::filesystem::path& root, const YAML::Node& config, std::ostream& out,
                                  bool quiet, const std::function<void(DaemonProxy*)>& use) {
  // proxy may be null and use is still called, so it has to test its argument.
  std::unique_ptr<DaemonProxy> proxy = connect_to_daemon_and_validate(root, config, out, quiet);
  try {
    use(proxy.get());
  } catch (const std::exception& e) {
    out << "Exception occurred while communicating with the daemon: " << e.what() << "\n";
  }
  if (proxy) proxy->close();
}

}  // namespace morv::daemon
