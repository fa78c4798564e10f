/*
 * Gives daemon tests a throwaway root, a real WebSocketServer on its own thread and a TLS client
 * that also owns a thread. Tests stay synchronous: work is posted to the loop of the server or
 * client while the caller blocks on a promise for the result or exception. A root's configuration
 * is written first, the server then starts on port 0, and the port it got is saved back into the
 * root. Received messages cross from the client's loop to the test thread through a queue guarded
 * by a mutex and a condition variable.
 */
#include "daemon_test_support.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "morv/rpc/rpc_tls.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/server/ws_transport.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/config.hpp"

namespace morv::daemon::testing {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using async::Task;

// Both statics are initialised once, even with several callers, and `dir` must come first because
// the lambda writes into it. If making the certificates throws, `made` stays uninitialised and the
// next call tries again. The directory lives until the program exits, so paths handed to test
// roots stay valid that long.
const fs::path& certificate_root() {
  static const morv::testing::TempDir dir;
  static const bool made = [] {
    create_default_morv_config(dir.path());
    std::ostringstream quiet;
    ssl::create_all_ssl(dir.path(), ssl::CreateAllSslOptions{}, quiet);
    return true;
  }();
  (void)made;
  return dir.path();
}

namespace {

// Every value naming a file below config/ssl points into the shared root.
void share_certificates(YAML::Node node) {
  // A YAML::Node is a handle to shared data, so changes made through this by-value parameter reach
  // the caller's tree. Nodes that are not maps are left as they are, which ends the recursion and
  // means that maps inside lists are not visited.
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it->second.IsScalar()) {
        const std::string v = it->second.as<std::string>();
        // `rfind` with position 0 matches at the start only: "config/ssl/a.crt" becomes the
        // certificate root followed by "config/ssl/a.crt", while "x/config/ssl/a.crt" stays
        // unchanged.
        if (v.rfind("config/ssl/", 0) == 0) it->second = (certificate_root() / v).string();
      } else {
        share_certificates(it->second);
      }
    }
  }
}

}  // namespace

TestRoot::TestRoot() {
  // The default file has to exist before `edit`, which loads it, changes it and writes it back.
  create_default_morv_config(path());
  edit([](YAML::Node& c) {
    share_certificates(c);
    c["self_hostname"] = "127.0.0.1";
    c["daemon_port"] = 0;
  });
}

YAML::Node TestRoot::config() const { return load_config(path(), kConfigFileName, std::nullopt, false); }

// `locked` stays in scope past the save, so loading, changing and writing happen as one step. If
// `change` throws, nothing is saved and the file keeps its old content.
void TestRoot::edit(const std::function<void(YAML::Node&)>& change) const {
  auto locked = lock_and_load_config(path(), kConfigFileName);
  change(locked.config);
  save_config(path(), kConfigFileName, locked.config);
}

void ProgramDir::script(const std::string& name, const std::string& body) const {
  const fs::path p = path() / name;
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete before it becomes executable.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

void ProgramDir::service(const std::string& name, const std::string& service) const {
  // `exec` replaces the shell, so the process the daemon started is the service itself and signals
  // reach it directly. The quoted "$@" passes the script's own arguments on unchanged.
  script(name, std::string("exec ") + MORV_TEST_SERVICE + " " + service + " \"$@\"");
}

void ProgramDir::child(const std::string& name, const std::string& steps) const {
  // The steps become shell text and are split into words by the shell. Unlike `service`, the
  // script's own arguments are not passed on.
  script(name, std::string("exec ") + MORV_TEST_CHILD + " " + steps);
}

DaemonServerOptions test_options(const fs::path& program_dir, const fs::path& keys_root) {
  DaemonServerOptions o;
  o.program_dir = program_dir;
  o.keys_root = keys_root;
  o.kill_grace = 1s;
  o.ping_interval = 1s;
  o.log_poll_interval = 20ms;
  return o;
}

RunningDaemon::RunningDaemon(const TestRoot& root, DaemonServerOptions options) {
  // The guard must exist before the thread starts: without it `run()` would find no work and
  // return at once.
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
  std::promise<void> made;
  // The server is built on the loop's thread, where it is also used and destroyed. The lambda may
  // capture locals by reference because the constructor blocks until the promise is set.
  asio::post(io_, [&] {
    try {
      server_ = std::make_unique<WebSocketServer>(io_.get_executor(), root.path(), root.config(), options);
      made.set_value();
    } catch (...) {
      made.set_exception(std::current_exception());
    }
  });
  made.get_future().get();
  // The port is read after `start`, as the configured 0 is only replaced by a real number once the
  // server listens.
  port_ = run<std::uint16_t>([](WebSocketServer& s) -> Task<std::uint16_t> {
    co_await s.start();
    co_return s.port();
  });
  root.edit([this](YAML::Node& c) { c["daemon_port"] = port_; });
}

RunningDaemon::~RunningDaemon() { close(); }

// The order matters: close the server, destroy it on the loop that runs its work, drop the guard
// so that `run()` can return, then join. Joining with the guard still held would block forever.
// The flag makes the destructor do nothing after an explicit call.
void RunningDaemon::close() {
  if (closed_) return;
  closed_ = true;
  run<bool>([](WebSocketServer& s) -> Task<bool> {
    co_await s.close();
    co_return true;
  });
  std::promise<void> gone;
  asio::post(io_, [&] {
    server_.reset();
    gone.set_value();
  });
  gone.get_future().get();
  work_.reset();
  thread_.join();
}

// `messages` and `ended` are shared between the loop and the test thread and need `mutex`. Once
// the constructor is done, `transport` and `reader` are used from work running on the loop, so
// they have no lock.
struct WsTestClient::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::shared_ptr<WsTransport> transport;
  async::TaskHandle reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Json> messages;
  bool ended = false;

  static Task<void> read_all(Impl* self) {
    for (;;) {
      WsReadResult r = co_await self->transport->read();
      // Locked after the await, so the mutex is not held while the coroutine is suspended. Any
      // result other than text ends reading for good; messages already queued stay available.
      std::lock_guard lock(self->mutex);
      if (r.kind != WsReadResult::Kind::text) {
        self->ended = true;
        self->changed.notify_all();
        co_return;
      }
      self->messages.push_back(Json::parse(std::string(r.data.begin(), r.data.end())));
      self->changed.notify_all();
    }
  }

  // Runs `f` on the loop and rethrows its exception in the caller. Calling it from the loop's own
  // thread would deadlock, since the posted work could not start.
  template <class F>
  void on_loop(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      try {
        f();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

  // Blocks until the transport has finished the write, which keeps the captured references valid.
  // The transport reports failure as a non-empty string, turned into an exception here.
  void write(Bytes bytes, bool binary) {
    std::promise<std::string> done;
    asio::post(io, [&] {
      asio::co_spawn(io, transport->write(std::move(bytes), binary),
                     [&](std::exception_ptr, std::string e) { done.set_value(e); });
    });
    const std::string error = done.get_future().get();
    if (!error.empty()) throw std::runtime_error("send failed: " + error);
  }
};

WsTestClient::WsTestClient(const TestRoot& root, std::uint16_t port, bool read) : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.work.emplace(s.io.get_executor());
  s.thread = std::thread([&s] { s.io.run(); });
  auto tls = rpc::rpc_client_context(rpc::rpc_tls_files(root.path(), root.config()));
  std::promise<std::shared_ptr<WsTransport>> dialled;
  asio::post(s.io, [&] {
    WsOptions o;
    o.max_message = 200000000;
    asio::co_spawn(s.io, dial_ws(tls, "127.0.0.1", port, "/", o),
                   [&](std::exception_ptr e, std::shared_ptr<WsTransport> t) {
                     if (e) dialled.set_exception(e);
                     else dialled.set_value(std::move(t));
                   });
  });
  // A constructor that throws gets no destructor call, and destroying a joinable std::thread ends
  // the program, so the thread is stopped and joined here. `connect_when_up` depends on this when
  // it retries.
  try {
    s.transport = dialled.get_future().get();
  } catch (...) {
    s.work.reset();
    s.thread.join();
    throw;
  }
  if (read) start_reading();
}

WsTestClient::~WsTestClient() {
  Impl& s = *impl_;
  // The link is aborted and the reader cancelled on the loop first; only then can `run()` drain
  // and the join finish. `read_all` holds a plain pointer to the Impl, which is released after the
  // join.
  s.on_loop([&s] {
    s.transport->abort();
    s.reader.cancel();
  });
  s.work.reset();
  s.thread.join();
}

// For clients made with `read` false; otherwise the constructor has already started the reader.
void WsTestClient::start_reading() {
  Impl& s = *impl_;
  s.on_loop([&s] { s.reader = async::spawn_logged(s.io.get_executor(), "test reader", Impl::read_all(&s)); });
}

void WsTestClient::send_text(const std::string& text) { impl_->write(Bytes(text.begin(), text.end()), false); }
void WsTestClient::send_binary(const std::string& bytes) { impl_->write(Bytes(bytes.begin(), bytes.end()), true); }
void WsTestClient::send(const Json& message) { send_text(rpc::dict_to_json_str(message)); }

std::optional<Json> WsTestClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Queued messages are handed out even after the link ended. Nothing is returned when the queue
  // is still empty at the timeout or at the end of the link.
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->ended; });
  if (impl_->messages.empty()) return std::nullopt;
  Json m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

Json WsTestClient::send_request(const std::string& command, Json data, const std::string& destination,
                                const std::string& origin) {
  Json request = rpc::create_payload_dict(command, std::move(data), origin, destination);
  send(request);
  return request;
}

Json WsTestClient::call(const std::string& command, Json data, std::chrono::milliseconds timeout) {
  const Json request = send_request(command, std::move(data));
  const std::string id = request.at("request_id").as_string();
  std::unique_lock lock(impl_->mutex);
  std::optional<Json> reply;
  // Each wake-up scans the whole queue for a message with this request's id and a true `ack`. The
  // match is taken out, even from the middle, and the others keep their order. The scan comes
  // before the check of `ended`, so a reply that arrived just before the link closed is still
  // found. Without a running reader this can only time out.
  impl_->changed.wait_for(lock, timeout, [&] {
    for (auto it = impl_->messages.begin(); it != impl_->messages.end(); ++it) {
      const Json* rid = it->find("request_id");
      const Json* ack = it->find("ack");
      if (rid && rid->as_string() == id && ack && ack->as_bool()) {
        reply = std::move(*it);
        impl_->messages.erase(it);
        return true;
      }
    }
    return impl_->ended;
  });
  if (!reply) throw std::runtime_error("no reply to " + command);
  return reply->at("data");
}

bool WsTestClient::ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

void WsTestClient::register_as(const std::string& name) {
  const Json answer = call("register_service", object({{"service", name}}));
  if (!answer.at("success").as_bool()) throw std::runtime_error("registration refused");
}

std::unique_ptr<WsTestClient> connect_when_up(const TestRoot& root, std::uint16_t port) {
  std::unique_ptr<WsTestClient> client;
  // Any failure to connect counts as not up yet. When `eventually` gives up, `client` is still
  // null and is returned so.
  eventually([&] {
    try {
      client = std::make_unique<WsTestClient>(root, port);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  return client;
}

// `a` is zeroed, so the bind asks for port 0 and the system picks one, which `getsockname` reads
// back. The port is not reserved after the close, so another process may take it before the caller
// does.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// Checks once more after the deadline, so a change during the last sleep still counts. With a
// quick condition and a 50 ms timeout the checks fall at about 0, 20, 40 and 60 ms; with a zero
// timeout there is a single one.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

Json object(std::initializer_list<JsonMember> members) { return JsonObject(members); }

std::string sorted(const Json& value) { return rpc::dict_to_json_str(value); }

}  // namespace morv::daemon::testing
