// The daemon's hub: links, registrations, relay, the command table and the
// keyring commands.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morv/async/event.hpp"
#include "morv/async/queue.hpp"
#include "morv/async/run_blocking.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/daemon/server/daemon_server.hpp"
#include "morv/daemon/server/plotting_queue.hpp"
#include "morv/daemon/server/process_control.hpp"
#include "morv/daemon/server/service_groups.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/server/ws_transport.hpp"
#include "morv/util/config.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"
#include "morv/util/keychain/unicode_text.hpp"
#include "morv/util/log.hpp"
#include "morv/util/process_title.hpp"
#include "morv/util/version.hpp"

namespace morv::daemon {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using async::Task;

namespace {

const Logger& log() {
  static const Logger logger("morv.daemon.server");
  return logger;
}

constexpr std::string_view kDaemon = "daemon";
// Links registered under this name receive the keyring status pushes; those under the plotter name
// below receive the plotting queue's pushes.
constexpr std::string_view kWalletUi = "wallet_ui";
constexpr std::string_view kPlotter = "morv_plotter";

// Defaults of the configuration keys.
constexpr std::size_t kDefaultMaxMessageSize = 50000000;
// In seconds, as start() turns it into the transport's ping interval.
constexpr double kDefaultHeartbeat = 300;
// The least length of a new master passphrase (an empty one is allowed too).
constexpr std::size_t kMinPassphraseLength = 8;

// The commands answered with the missing-data error when their data is empty.
constexpr std::array<std::string_view, 6> kRequireData = {"start_service", "start_plotting", "stop_plotting",
                                                          "stop_service",  "is_running",     "register_service"};

// What a queued send is, for the way its failure is handled.
enum class SendKind { response, keyring_push, plotter_push, ping };

// The text is shared, so a broadcast to many links queues one copy of it rather than one for each
// link.
struct Outgoing {
  std::shared_ptr<const std::string> text;  // null: a ping
  SendKind kind = SendKind::response;
  std::string name;  // the registration a ping went to
};

// One accepted socket. Everything it sends goes through its queue, drained
// by its own sender task, so nothing writes to it concurrently.
struct Link {
  // Given out in rising order when the socket is accepted and not reused; LinkOrder relies on it
  // being unique.
  std::uint64_t id = 0;
  std::shared_ptr<WsTransport> transport;
  async::Queue<Outgoing> out;
  // Bytes waiting in the queue, without the message being written at the moment. enqueue compares
  // it with its limit.
  std::size_t queued_bytes = 0;
  // Goes from false to true once, in close_link; after that nothing more is queued and late write
  // errors are not reported.
  bool closed = false;
  async::Event idle;  // nothing queued or being written
};
using LinkPtr = std::shared_ptr<Link>;
// Orders by id instead of address, so sends go out in the order in which the links were accepted.
// Two links with equal ids would count as one in a set.
struct LinkOrder {
  bool operator()(const LinkPtr& a, const LinkPtr& b) const { return a->id < b->id; }
};
using LinkSet = std::set<LinkPtr, LinkOrder>;

Json object_of(std::initializer_list<JsonMember> members) { return JsonObject(members); }

Json failure(std::string_view error) { return object_of({{"success", false}, {"error", error}}); }

// Null both for a missing key and for data that is not an object, so callers need a single check.
const Json* member(const Json& data, std::string_view key) { return data.is_object() ? data.find(key) : nullptr; }

// A value of another type counts as missing: {"key": 5} is answered with "missing key", just like
// {}.
std::optional<std::string> text_member(const Json& data, std::string_view key) {
  const Json* v = member(data, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Answers built outside coroutines. (Brace lists inside coroutines trip
// g++ 12.)
LinkSet just(const LinkPtr& link) {
  LinkSet s;
  s.insert(link);
  return s;
}
Json ping_answer() { return object_of({{"success", true}, {"value", "pong"}}); }
Json status_answer() { return object_of({{"success", true}, {"genesis_initialized", true}}); }
Json version_answer() { return object_of({{"success", true}, {"version", package_version()}}); }
Json plotters_answer(Json plotters) { return object_of({{"success", true}, {"plotters", std::move(plotters)}}); }
Json stop_service_answer(bool stopped, const std::string& name) {
  return object_of({{"success", stopped}, {"service_name", name}});
}
Json exit_answer(const std::vector<std::string>& names) {
  JsonArray stopped;
  for (const auto& n : names) stopped.emplace_back(n);
  return object_of({{"success", true}, {"services_stopped", std::move(stopped)}});
}
Outgoing ping_of(std::string name) { return Outgoing{nullptr, SendKind::ping, std::move(name)}; }

std::string names_text(const std::vector<std::string>& names) { return fmt::format("{}", names); }

// Transport errors arrive as text, so the comparison is with the system's own wording for a reset
// connection and a broken pipe. It decides only how send_failed logs the loss; the link is closed
// either way.
bool is_reset(const std::string& error) {
  return error == std::system_category().message(ECONNRESET) || error == std::system_category().message(EPIPE);
}

// The length rule for passphrases counts characters, not bytes: four letters of two bytes each are
// 8 bytes but count as 4, which is too short. Text that is not valid UTF-8 is measured in bytes
// instead of being an error.
std::size_t code_points(const std::string& text) {
  try {
    return keychain::decode_utf8(text).size();
  } catch (const std::invalid_argument&) {
    return text.size();
  }
}

}  // namespace

// State behind the public class, held by shared pointer so that running coroutines can keep it
// alive past the server object. Two threads touch it: the event loop owns links, registrations,
// services and plotting, and the keyring thread owns the keyring members. Data passes between them
// as copied arguments and returned values.
struct WebSocketServer::Impl : std::enable_shared_from_this<Impl> {
  async::Executor ex;
  fs::path root;
  YAML::Node net_config;
  DaemonServerOptions options;
  std::string self_hostname;
  std::uint16_t daemon_port = 0;
  std::size_t max_message_size = kDefaultMaxMessageSize;
  double heartbeat = kDefaultHeartbeat;

  std::shared_ptr<WsServer> webserver;
  // Name to the links registered under it. Losing its last link leaves a name behind with an empty
  // set, so a found name does not mean that somebody is there; callers test for emptiness too.
  std::map<std::string, LinkSet, std::less<>> connections;
  LinkSet links;  // every open link, registered or not
  // Also changed by the plotting queue, which gets a pointer to it in the constructor.
  ServiceProcesses services;
  std::unique_ptr<PlottingQueue> plotting;
  std::uint64_t next_link_id = 1;
  async::TaskGroup senders;
  // Empty until the first registration other than the plotter's starts the heart-beat.
  std::optional<async::TaskHandle> ping_job;
  async::Event shutdown_event;
  std::unique_ptr<asio::signal_set> signals;
  // Stops begun by signals, which have no caller to await them; close() waits for them.
  async::TaskGroup stops;

  // Keyring state, touched only on `keyring_thread`.
  std::unique_ptr<keychain::KeyringWrapper> own_keyring;
  // Points either to the process-wide instance or to own_keyring, and is not null once the
  // constructor is done.
  keychain::KeyringWrapper* keyring = nullptr;
  std::unique_ptr<KeychainServer> keychain_server;
  bool run_check_keys_on_unlock = false;
  // A single thread, so keyring commands run one after another without a lock, and slow keyring
  // work does not hold up the event loop.
  asio::thread_pool keyring_thread{1};

  Impl(async::Executor e, fs::path r, YAML::Node config, DaemonServerOptions o)
      : ex(std::move(e)), root(std::move(r)), net_config(std::move(config)), options(std::move(o)) {
    self_hostname = config_require<std::string>(net_config, "self_hostname");
    // A port in the options wins over the configuration, which is then not asked for one.
    daemon_port = options.port ? *options.port : config_require<std::uint16_t>(net_config, "daemon_port");
    max_message_size = config_get<std::size_t>(net_config, "daemon_max_message_size", kDefaultMaxMessageSize);
    heartbeat = config_get<double>(net_config, "daemon_heartbeat", kDefaultHeartbeat);
    if (options.program_dir.empty()) options.program_dir = running_program_directory();
    // Without a keys directory of its own, the server shares the process-wide keyring; with one,
    // it works on a private keyring there.
    if (options.keys_root.empty()) {
      keyring = &keychain::KeyringWrapper::get_shared_instance();
    } else {
      own_keyring = std::make_unique<keychain::KeyringWrapper>(options.keys_root);
      keyring = own_keyring.get();
    }
    keychain_server = std::make_unique<KeychainServer>(*keyring, options.check_keys);
    run_check_keys_on_unlock = options.run_check_keys_on_unlock;
    PlottingQueueOptions p;
    p.root = root;
    p.program_dir = options.program_dir;
    p.services = &services;
    // Captures the plain pointer: the queue belongs to this object, a shared pointer would keep
    // both alive for good, and shared_from_this does not work yet inside a constructor.
    p.push = [this](std::string text) { push_to(kPlotter, std::move(text), SendKind::plotter_push); };
    p.kill_grace = options.kill_grace;
    p.log_poll_interval = options.log_poll_interval;
    plotting = std::make_unique<PlottingQueue>(ex, std::move(p));
  }

  // Work still running on the keyring thread uses plain pointers into this object, so the
  // destructor waits for it before any member goes away.
  ~Impl() { keyring_thread.join(); }

  // ---- Registrations and sending ----

  std::vector<std::string> remove_connection(const LinkPtr& link) {
    std::vector<std::string> names;
    for (auto& [name, set] : connections)
      if (set.erase(link) > 0) names.push_back(name);
    if (names.empty()) names.emplace_back("Unknown");
    return names;
  }

  // May be called again without effect. The flag is set first, so a failing write that the abort
  // causes is not taken for a new error. Setting idle releases a close() that is waiting for this
  // link's queue to empty.
  void close_link(const LinkPtr& link) {
    if (link->closed) return;
    link->closed = true;
    link->out.close();
    link->queued_bytes = 0;
    link->idle.set();
    link->transport->abort();
  }

  // One way out for failed writes, failed pings and full queues. The kind decides on the log lines
  // and on which registrations go at once; the link is closed in every case, and its reader's
  // clean-up then removes whatever registrations remain.
  void send_failed(const LinkPtr& link, const Outgoing& item, const std::string& error) {
    switch (item.kind) {
      case SendKind::response: {
        const std::string names = names_text(remove_connection(link));
        if (is_reset(error)) {
          log().info("Peer disconnected. Closing websocket with {}", names);
        } else {
          log().error("Unexpected exception trying to send to {} (websocket: {})", names, error);
          log().info("Closing websocket with {}", names);
        }
        break;
      }
      case SendKind::keyring_push:
      case SendKind::plotter_push: {
        log().error("Unexpected exception trying to send to websocket: {}", error);
        // Only the name that the push was meant for is dropped here.
        auto it = connections.find(item.kind == SendKind::keyring_push ? kWalletUi : kPlotter);
        if (it != connections.end()) it->second.erase(link);
        break;
      }
      case SendKind::ping:
        log().error("Ping error to {}: {}", item.name, error);
        log().warning("Ping failed, connection closed to {}.", item.name);
        remove_connection(link);
        break;
    }
    close_link(link);
  }

  // Queues one send; a queue past twice the message limit counts as a
  // failed send (a reader that stopped reading).
  void enqueue(const LinkPtr& link, Outgoing item) {
    if (link->closed) return;
    const std::size_t size = item.text ? item.text->size() : 0;
    // With the default limit of 50000000 bytes, up to 100000000 may wait: 60000000 queued plus a
    // text of 50000000 is refused and costs the link its connection. Pings count as 0 bytes.
    if (link->queued_bytes + size > 2 * max_message_size) {
      send_failed(link, item, "outgoing queue full");
      return;
    }
    link->queued_bytes += size;
    // Cleared before the push, so that a queued item and a set idle event do not stand side by
    // side and a flush cannot pass too early.
    link->idle.clear();
    link->out.push(std::move(item));
  }

  void send_all_responses(const LinkSet& links, const std::string& text) {
    auto shared = std::make_shared<const std::string>(text);
    // enqueue may fail and take the link out of the registrations. Looping over a copy keeps the
    // iterator valid even when the set passed in is one of those, and keeps each link alive for
    // the loop.
    const LinkSet snapshot = links;
    for (const auto& link : snapshot) enqueue(link, Outgoing{shared, SendKind::response, {}});
  }

  void push_to(std::string_view name, std::string text, SendKind kind) {
    auto it = connections.find(name);
    if (it == connections.end()) return;
    auto shared = std::make_shared<const std::string>(std::move(text));
    // Copied for the same reason: a failed push erases the link from this very set.
    const LinkSet snapshot = it->second;
    for (const auto& link : snapshot) enqueue(link, Outgoing{shared, kind, {}});
  }

  // The single writer of a link: it takes one item, waits until it is written, and only then takes
  // the next, which keeps messages whole and in order. The parameters hold shared pointers, so the
  // server state and the link outlive each suspension.
  static Task<void> sender(std::shared_ptr<Impl> self, LinkPtr link) {
    for (;;) {
      std::optional<Outgoing> item = co_await link->out.pop();
      if (!item) break;
      std::string error;
      if (item->text) {
        // close_link may have reset the count to zero while this item was still on its way;
        // subtracting its full size would then wrap the unsigned number round to a huge one.
        link->queued_bytes -= std::min(link->queued_bytes, item->text->size());
        auto write = link->transport->write(Bytes(item->text->begin(), item->text->end()), false);
        std::string outcome = co_await std::move(write);
        error = std::move(outcome);
      } else {
        auto ping = link->transport->ping();
        std::string outcome = co_await std::move(ping);
        error = std::move(outcome);
      }
      // Reached after the write has finished, so idle means that the last message has been handed
      // over, not merely taken from the queue.
      if (link->out.empty()) link->idle.set();
      if (!error.empty()) {
        // An abort by close_link makes the write in progress fail as well; that link has been
        // dealt with already.
        if (!link->closed) self->send_failed(link, *item, error);
        break;
      }
    }
    // However the loop ended, nothing more will be written, and a flush waiting for this link must
    // not wait for its time limit.
    link->idle.set();
  }

  // ---- Links ----

  static Task<void> incoming_connection(std::shared_ptr<Impl> self, std::shared_ptr<WsTransport> transport) {
    auto link = std::make_shared<Link>();
    link->id = self->next_link_id++;
    link->transport = transport;
    // A new link has nothing to send; without this, close() would wait for a client that has not
    // asked for anything.
    link->idle.set();
    self->links.insert(link);
    self->senders.spawn(self->ex, "daemon sender", sender(self, link));
    // However the loop ends (the peer, an error, the server closing), the
    // socket leaves every registration and is closed.
    struct Cleanup {
      // A plain pointer is enough, as the coroutine's parameter keeps the object alive until after
      // its locals are destroyed. Being a destructor, it also runs when the coroutine is cancelled
      // or an exception leaves it.
      Impl* impl;
      LinkPtr link;
      ~Cleanup() {
        impl->links.erase(link);
        impl->remove_connection(link);
        impl->close_link(link);
      }
    } cleanup{self.get(), link};
    for (;;) {
      WsReadResult r = co_await transport->read();
      if (r.kind == WsReadResult::Kind::text) {
        std::string text(r.data.begin(), r.data.end());
        co_await self->handle_text(link, std::move(text));
        continue;
      }
      // Taken out here, ahead of Cleanup, to have the names for the log; Cleanup's own removal
      // then finds nothing.
      const std::string names = names_text(self->remove_connection(link));
      switch (r.kind) {
        case WsReadResult::Kind::closed:
          log().info("ConnectionClosed. Closing websocket with {}", names);
          break;
        case WsReadResult::Kind::error:
        case WsReadResult::Kind::too_big:
          log().info("Websocket exception. Closing websocket with {} {}", names, r.error_text);
          break;
        default:
          log().info("Unexpected message type. Closing websocket with {} binary", names);
          break;
      }
      break;
    }
  }

  // A text and the links to send it to: the asking link for an answer, the destination's links for
  // a relayed message.
  struct Reply {
    std::string text;
    LinkSet links;
  };

  // Handles one message from text to queued reply. A failure at any stage becomes an error answer
  // to the sender and leaves the link open; only a cancelled operation passes through and ends the
  // link.
  Task<void> handle_text(LinkPtr link, std::string text) {
    auto self = shared_from_this();
    Json message;
    std::exception_ptr error;
    std::optional<Reply> reply;
    try {
      message = Json::parse(text);
      if (!message.is_object()) throw ValueError("message is not an object");
      // An absent "data" becomes an empty object, so later code may rely on it, and the commands
      // that need data see it as empty. A relayed message gains the empty member too.
      if (!message.find("data")) message.as_object().append("data", JsonObject{});
    } catch (...) {
      error = std::current_exception();
      // The answer is built from the message, so text that did not parse is replaced by an empty
      // object to build on.
      message = JsonObject{};
    }
    if (!error) {
      try {
        std::optional<Reply> r = co_await handle_message(link, message);
        reply = std::move(r);
      } catch (const boost::system::system_error& e) {
        // Cancellation means that the link is being taken down, so it must unwind the reader
        // instead of being reported to the client.
        if (e.code() == asio::error::operation_aborted) throw;
        error = std::current_exception();
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) {
      log().error("Error while handling message: {}", async::describe_exception(error));
      std::string what = async::describe_exception(error);
      send_all_responses(just(link), rpc::format_response(message, failure(what)));
      co_return;
    }
    if (reply) send_all_responses(reply->links, reply->text);
  }

  // Writes the parsed message out again, so the receivers get the same members but not necessarily
  // the same bytes.
  static Reply relay_of(const Json& message, const LinkSet& links) {
    return Reply{rpc::dict_to_json_str(message), links};
  }
  static Reply answer_of(const Json& message, Json answer, const LinkPtr& link) {
    return Reply{rpc::format_response(message, std::move(answer)), just(link)};
  }

  // Splits traffic in two: messages to "daemon" are carried out and answered, and others are
  // passed on unread to the links registered under the destination. The result is empty when there
  // is nothing to send.
  Task<std::optional<Reply>> handle_message(LinkPtr link, Json message) {
    const std::string destination = message.at("destination").as_string();
    const std::string command = message.at("command").as_string();
    log().debug("Received message {} from {} to {}", command, text_member(message, "origin").value_or(""),
                destination);
    if (destination != kDaemon) {
      auto it = connections.find(destination);
      // A destination that nobody has registered swallows the message; the sender gets no answer
      // and no error.
      if (it == connections.end()) co_return std::nullopt;
      co_return relay_of(message, it->second);
    }
    Json data = message.at("data");
    Json answer = co_await dispatch(link, message, command, std::move(data));
    co_return answer_of(message, std::move(answer), link);
  }

  // Chooses the handler by command name. Keychain commands are recognised first and, like the
  // keyring commands below, run on the keyring thread; the others run on the event loop. Arguments
  // are copies because some branches suspend.
  Task<Json> dispatch(LinkPtr link, Json message, std::string command, Json data) {
    const bool needs_data = std::find(kRequireData.begin(), kRequireData.end(), command) != kRequireData.end();
    // Catches an empty object only. Data that lacks just the needed member goes on to the handler,
    // which deals with it there.
    if (needs_data && data.is_object() && data.as_object().empty())
      co_return failure(fmt::format("{} requires \"data\"", command));
    if (is_keychain_command(command)) {
      // The worker gets its own copies of command and data, as it may still be running after this
      // coroutine has been cancelled.
      KeychainServer* server = keychain_server.get();
      auto run = [server, command, data] { return server->handle_command(command, data); };
      co_return co_await async::run_blocking(keyring_thread, std::move(run));
    }
    if (command == "ping") co_return ping_answer();
    if (command == "start_service") co_return start_service(data);
    if (command == "start_plotting") co_return plotting->start_plotting(data);
    if (command == "stop_plotting") co_return co_await plotting->stop_plotting(data);
    if (command == "stop_service") co_return co_await stop_service(data);
    if (command == "running_services") co_return running_services();
    if (command == "is_running") co_return is_running(data);
    if (command == "is_keyring_locked" || command == "keyring_status" || command == "unlock_keyring" ||
        command == "validate_keyring_passphrase" || command == "set_keyring_passphrase" ||
        command == "remove_keyring_passphrase")
      co_return co_await keyring_command(command, data);
    // The shutdown event is already set when this answer is queued. It still reaches the client
    // because close() waits for the queues to empty before it takes down the links.
    if (command == "exit") co_return co_await stop();
    if (command == "register_service") co_return register_service(link, data);
    if (command == "get_status") co_return status_answer();
    if (command == "get_version") co_return version_answer();
    if (command == "get_plotters") {
      // Called on the event loop, which waits for it. Without a lookup function the answer carries
      // an empty object.
      Json plotters = options.get_plotters ? options.get_plotters(root) : Json(JsonObject{});
      co_return plotters_answer(std::move(plotters));
    }
    log().error("UK>> command {} from {} to {}", command, text_member(message, "origin").value_or(""),
                text_member(message, "destination").value_or(""));
    co_return failure("unknown_command " + command);
  }

  // ---- Registration and heart-beat ----

  Json register_service(const LinkPtr& link, const Json& data) {
    // The name only: no log line carries a message's data.
    const std::optional<std::string> service = text_member(data, "service");
    log().info("Register service {}", service.value_or("(no name)"));
    if (!service) {
      log().error("Service Name missing from request to 'register_service'");
      return object_of({{"success", false}});
    }
    // Several links may share a name and then all get its messages; registering the same link
    // twice changes nothing.
    connections[*service].insert(link);
    // The plotter client gets the current queue with its answer, so that later pushes have a state
    // to build on. It returns before the heart-beat is started, and ping_task skips this name too.
    if (*service == kPlotter) {
      return object_of({{"success", true}, {"service", kPlotter}, {"queue", plotting->extract_plot_queue()}});
    }
    // Started by the first registration and shared by the later ones; a registration that comes
    // during the end of the daemon must not start it again.
    if (!ping_job && !shutdown_event.is_set())
      ping_job = async::spawn_logged(ex, "daemon heart-beat", ping_task(shared_from_this()));
    return object_of({{"success", true}});
  }

  // Runs until it is cancelled, by stop() or by the server's destructor. It holds the state alive,
  // so without that cancellation neither would go away.
  static Task<void> ping_task(std::shared_ptr<Impl> self) {
    for (;;) {
      co_await async::sleep(self->options.ping_interval);
      // The pairs are collected before anything is queued, because a failed enqueue changes the
      // registrations. A link registered under two names is listed twice and gets two pings a
      // round.
      std::vector<std::pair<std::string, LinkPtr>> targets;
      for (const auto& [name, set] : self->connections) {
        if (name == kPlotter) continue;
        for (const auto& link : set) targets.emplace_back(name, link);
      }
      for (auto& [name, link] : targets) {
        log().debug("About to ping: {}", name);
        self->enqueue(link, ping_of(name));
      }
    }
  }

  // ---- Services ----

  bool is_service_running(const std::string& name) const {
    auto it = services.find(name);
    if (name == kPlotter) return it != services.end() && !it->second.empty();
    if (it != services.end())
      for (const auto& p : it->second)
        if (!p->exited()) return true;
    auto c = connections.find(name);
    return c != connections.end() && !c->second.empty();
  }

  // Checking, launching and recording happen without a suspension in between, so two requests for
  // the same service cannot both find it stopped and start it twice.
  Json start_service(const Json& data) {
    const std::string name = data.at("service").as_string();
    auto answer = [&name](bool success, Json error) {
      return object_of({{"success", success}, {"service", name}, {"error", std::move(error)}});
    };
    if (!validate_service(name)) return answer(false, "unknown service");
    if (auto it = services.find(name); it != services.end()) {
      // An entry may outlive its processes. If one is still alive, the request succeeds without a
      // launch; if all have ended, the old entry is dropped and a new process takes its place.
      const bool all_exited =
          std::all_of(it->second.begin(), it->second.end(), [](const auto& p) { return p->exited(); });
      if (!all_exited) {
        log().info("Service {} already running", name);
        return answer(true, nullptr);
      }
      services.erase(it);
    } else if (auto c = connections.find(name); c != connections.end() && !c->second.empty()) {
      log().info("Service {} already registered", name);
      // Nothing was launched by this daemon, but somebody serves under that name, so a second
      // instance is not started. As with a running process, this counts as success.
      return answer(true, nullptr);
    }
    const Json* testing = member(data, "testing");
    // Only a JSON true switches testing on; "true" as text or 1 does not. For morv_wallet the
    // command is then "morv_wallet --testing=true", which launch_service splits into the program
    // and one argument.
    const std::string command = testing != nullptr && testing->is_bool() && testing->as_bool()
                                    ? name + " --testing=true"
                                    : name;
    try {
      LaunchedProcess launched = launch_service(ex, root, command, options.program_dir);
      services[name] = {launched.process};
    } catch (const std::exception& e) {
      // The client learns only that the start failed; the reason is in the log.
      log().error("problem starting {}: {}", name, e.what());
      return answer(false, "start failed");
    }
    return answer(true, nullptr);
  }

  // The answer waits until the processes have ended, so it can take as long as the grace time and
  // a little more. "success" is false when no entry was recorded, even if a link is registered
  // under the name.
  Task<Json> stop_service(Json data) {
    const std::string name = data.at("service").as_string();
    const bool stopped = co_await kill_service(root, &services, name, options.kill_grace);
    co_return stop_service_answer(stopped, name);
  }

  Json is_running(const Json& data) {
    const std::string name = data.at("service").as_string();
    return object_of({{"success", true}, {"service_name", name}, {"is_running", is_service_running(name)}});
  }

  Json running_services() const {
    // Merges started and registered names; the set removes duplicates and sorts them, so the
    // answer's order does not depend on when a service came up.
    std::set<std::string> names;
    for (const auto& [name, processes] : services) names.insert(name);
    for (const auto& [name, set] : connections) names.insert(name);
    JsonArray running;
    for (const auto& name : names)
      if (is_service_running(name)) running.emplace_back(name);
    return object_of({{"success", true}, {"running_services", std::move(running)}});
  }

  // Ends what the daemon runs, but leaves the links open: the heart-beat goes first, then new
  // plotting jobs are barred, then the services are killed, and last the shutdown event wakes
  // wait_for_shutdown. Closing sockets is left to close().
  Task<Json> stop() {
    auto self = shared_from_this();
    async::cancel_task_safe(ping_job, &log());
    plotting->stop_starting();
    // Copied beforehand, since each kill erases its entry from the map.
    std::vector<std::string> names;
    for (const auto& [name, processes] : services) names.push_back(name);
    async::TaskGroup kills;
    // The kills run side by side, so the whole stop takes about one grace time instead of one for
    // each service.
    for (const auto& name : names)
      kills.spawn(ex, "stop " + name, stop_one(self, name));
    co_await kills.wait_all();
    services.clear();
    // Set after the children have ended; set earlier, the daemon could go on to close while
    // services were still running.
    shutdown_event.set();
    log().info("Daemon Server stopping, Services stopped: {}", names_text(names));
    co_return exit_answer(names);
  }

  static Task<void> stop_on_signal(std::shared_ptr<Impl> self) { co_await self->stop(); }

  static Task<void> stop_one(std::shared_ptr<Impl> self, std::string name) {
    co_await kill_service(self->root, &self->services, name, self->options.kill_grace);
  }

  // ---- Keyring ----

  Json keyring_status_on_thread() {
    keychain::Keychain kc(*keyring, std::nullopt, std::nullopt);
    const bool locked = kc.is_keyring_locked();
    const bool has_master = kc.has_master_passphrase();
    // A keyring can have a master passphrase that is merely the built-in default. That is reported
    // as "not set by the user": has_master true and using_default true give user_passphrase_is_set
    // false.
    const bool using_default =
        has_master && kc.master_passphrase_is_valid(keychain::kDefaultPassphraseIfNoMasterPassphrase);
    Json status = object_of({{"success", true},
                             {"is_keyring_locked", locked},
                             {"can_save_passphrase", keychain::Keychain::supports_os_passphrase_storage()},
                             {"user_passphrase_is_set", has_master && !using_default},
                             {"can_set_passphrase_hint", true},
                             {"passphrase_hint", kc.get_master_passphrase_hint().value_or("")},
                             {"passphrase_requirements", keychain::Keychain::passphrase_requirements()}});
    log().debug("Keyring status: {}", status.dump());
    return status;
  }

  // The answer of one keyring command and, after a change, the status to
  // push. Runs on the keyring thread.
  struct KeyringOutcome {
    Json answer;
    std::optional<Json> pushed_status;
  };

  // Receives only the keyring commands that dispatch lets through, so the last return stands for
  // "remove_keyring_passphrase". A new command needs a branch here as well as in dispatch.
  KeyringOutcome keyring_on_thread(const std::string& command, const Json& data) {
    keychain::Keychain kc(*keyring, std::nullopt, std::nullopt);
    if (command == "is_keyring_locked")
      return {object_of({{"success", true}, {"is_keyring_locked", kc.is_keyring_locked()}}), std::nullopt};
    if (command == "keyring_status") return {keyring_status_on_thread(), std::nullopt};
    if (command == "unlock_keyring" || command == "validate_keyring_passphrase")
      return check_passphrase_on_thread(kc, command == "unlock_keyring", data);
    if (command == "set_keyring_passphrase") return set_passphrase_on_thread(kc, data);
    return remove_passphrase_on_thread(kc, data);
  }

  static Json passphrase_answer(bool success, Json error) {
    return object_of({{"success", success}, {"error", std::move(error)}});
  }

  // Serves two commands that differ after the check: validating reports the result and changes
  // nothing, while unlocking also keeps the passphrase and causes a status push.
  KeyringOutcome check_passphrase_on_thread(keychain::Keychain& kc, bool unlock, const Json& data) {
    const std::optional<std::string> key = text_member(data, "key");
    if (!key) return {passphrase_answer(false, "missing key"), std::nullopt};
    bool valid = false;
    try {
      valid = kc.master_passphrase_is_valid(*key, true);
    } catch (const std::exception& e) {
      // A check that broke down is answered differently from a wrong passphrase, so the client can
      // tell "could not check" from "bad passphrase".
      log().error("Keyring passphrase validation failed: {}", e.what());
      return {passphrase_answer(false, "validation exception"), std::nullopt};
    }
    if (!unlock) return {passphrase_answer(valid, nullptr), std::nullopt};
    if (!valid) return {passphrase_answer(false, "bad passphrase"), std::nullopt};
    // Cached only once it has proved valid, so a wrong attempt does not replace one cached before.
    kc.set_cached_master_passphrase(*key);
    // The key check put off at start-up runs at the first successful unlock. The flag is cleared
    // only after the check returns, so one that throws is tried again at the next unlock; the
    // unlock itself still succeeds.
    if (run_check_keys_on_unlock && options.check_keys) {
      log().info("Running check_keys now that the keyring is unlocked");
      try {
        options.check_keys(root, kc);
        run_check_keys_on_unlock = false;
      } catch (const std::exception& e) {
        log().error("check_keys failed after unlocking keyring: {}", e.what());
      }
    }
    return {passphrase_answer(true, nullptr), keyring_status_on_thread()};
  }

  // Works out which current passphrase to present: none if the keyring has no master passphrase,
  // the default if that is in force, otherwise the one the client sent. A client thus has to send
  // the old passphrase only if a user had set one.
  KeyringOutcome set_passphrase_on_thread(keychain::Keychain& kc, const Json& data) {
    std::optional<std::string> current;
    if (kc.has_master_passphrase()) {
      if (kc.master_passphrase_is_valid(keychain::kDefaultPassphraseIfNoMasterPassphrase)) {
        current = std::string(keychain::kDefaultPassphraseIfNoMasterPassphrase);
      } else {
        current = text_member(data, "current_passphrase");
        if (!current) return {passphrase_answer(false, "missing current_passphrase"), std::nullopt};
      }
    }
    const std::optional<std::string> next = text_member(data, "new_passphrase");
    if (!next) return {passphrase_answer(false, "missing new_passphrase"), std::nullopt};
    // Seven characters are refused and eight accepted; the empty text passes by the first half of
    // the condition.
    if (!next->empty() && code_points(*next) < kMinPassphraseLength)
      return {passphrase_answer(false, "passphrase doesn't satisfy requirements"), std::nullopt};
    const std::optional<std::string> hint = text_member(data, "passphrase_hint");
    const Json* save = member(data, "save_passphrase");
    const bool save_passphrase = save != nullptr && save->is_bool() && save->as_bool();
    try {
      // A view into `current`, which has to stay alive and unchanged until the call below is done.
      std::optional<std::string_view> current_view;
      if (current) current_view = *current;
      kc.set_master_passphrase(current_view, *next, hint, save_passphrase);
    } catch (const keychain::KeychainCurrentPassphraseIsInvalid&) {
      return {passphrase_answer(false, "current passphrase is invalid"), std::nullopt};
    } catch (const std::exception& e) {
      log().error("Failed to set keyring passphrase: {}", e.what());
      // Success false with a null error marks an unexpected failure, whose details are only in the
      // log.
      return {passphrase_answer(false, nullptr), std::nullopt};
    }
    return {passphrase_answer(true, nullptr), keyring_status_on_thread()};
  }

  // Unlike setting, this asks for the current passphrase even when the default is in force.
  // Without a master passphrase there is nothing to remove, and that is an error rather than a
  // success.
  KeyringOutcome remove_passphrase_on_thread(keychain::Keychain& kc, const Json& data) {
    if (!kc.has_master_passphrase()) return {passphrase_answer(false, "passphrase not set"), std::nullopt};
    const std::optional<std::string> current = text_member(data, "current_passphrase");
    if (!current) return {passphrase_answer(false, "missing current_passphrase"), std::nullopt};
    try {
      kc.remove_master_passphrase(*current);
    } catch (const keychain::KeychainCurrentPassphraseIsInvalid&) {
      return {passphrase_answer(false, "current passphrase is invalid"), std::nullopt};
    } catch (const std::exception& e) {
      log().error("Failed to remove keyring passphrase: {}", e.what());
      return {passphrase_answer(false, nullptr), std::nullopt};
    }
    return {passphrase_answer(true, nullptr), keyring_status_on_thread()};
  }

  Task<Json> keyring_command(std::string command, Json data) {
    auto self = shared_from_this();
    // The worker holds no reference of its own: the last one must never go
    // on the worker, whose pool the destructor joins. A caller that is
    // cancelled leaves the work running; the destructor waits for it.
    Impl* impl = this;
    auto run = [impl, command, data] { return impl->keyring_on_thread(command, data); };
    KeyringOutcome outcome = co_await async::run_blocking(keyring_thread, std::move(run));
    // Back on the event loop, where the registrations may be touched; the keyring thread must not
    // push by itself. The push is queued ahead of the answer, so a wallet UI that made the change
    // sees the new status first.
    if (outcome.pushed_status) keyring_status_changed(std::move(*outcome.pushed_status));
    co_return std::move(outcome.answer);
  }

  // Goes to the links registered as "wallet_ui"; with none there, the push is dropped.
  void keyring_status_changed(Json status) {
    push_to(kWalletUi, rpc::create_payload("keyring_status_changed", std::move(status), kDaemon, kWalletUi),
            SendKind::keyring_push);
  }
};

WebSocketServer::WebSocketServer(async::Executor ex, fs::path root, YAML::Node config, DaemonServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(root), std::move(config), std::move(options))) {}

// Cancels without waiting, as a destructor cannot suspend. Coroutines that hold the state finish
// unwinding later on the loop; the orderly way is to await close() first.
WebSocketServer::~WebSocketServer() {
  if (impl_->ping_job) impl_->ping_job->cancel();
  impl_->senders.cancel_all();
  impl_->stops.cancel_all();
  if (impl_->webserver) impl_->webserver->close();
}

Task<void> WebSocketServer::start() {
  // A copy in the coroutine's frame keeps the state alive across the suspension below, even if the
  // server object is destroyed meanwhile.
  auto self = impl_;
  auto tls = rpc::rpc_server_context(rpc::rpc_tls_files(self->root, self->net_config));
  if (!set_minimum_tls13(*tls)) {
    log().warning(
        "Deprecation Warning: Your version of SSL ({}) does not support TLS1.3. A future version of Morv will "
        "require TLS1.3.",
        tls_library_version());
  }
  // The first address of the host name, as the services' RPC servers do.
  asio::ip::tcp::resolver resolver(self->ex);
  // This form of resolve blocks, so the loop stands still until the name is looked up.
  auto results = resolver.resolve(self->self_hostname, std::to_string(self->daemon_port));
  if (results.empty())
    throw std::system_error(std::make_error_code(std::errc::address_not_available), self->self_hostname);
  const std::string host = results.begin()->endpoint().address().to_string();
  WsOptions o;
  o.max_message = self->max_message_size;
  // The cast drops fractions: 300 stays 300 seconds, and 2.9 becomes 2.
  o.ping_interval = std::chrono::seconds(static_cast<std::int64_t>(self->heartbeat));
  // The handler is stored in the server that this state owns, so a shared pointer in it would form
  // a cycle. The shared pointer is made when a socket is accepted, and the connection's coroutine
  // holds it from then on.
  Impl* impl = self.get();
  WsServer::Handler handler = [impl](std::shared_ptr<WsTransport> t) {
    return Impl::incoming_connection(impl->shared_from_this(), std::move(t));
  };
  auto listen = start_ws_server(host, self->daemon_port, "/", tls, o, nullptr, std::move(handler));
  // Assigned only if listening succeeded. After a failure it stays null, which port() reports as
  // an exception and close() skips.
  self->webserver = co_await std::move(listen);
}

std::uint16_t WebSocketServer::port() const {
  if (!impl_->webserver) throw std::logic_error("the daemon is not listening");
  return impl_->webserver->listen_port();
}

void WebSocketServer::setup_process_global_state() {
  set_process_title("morv_daemon");
  // A reader of our output that went away must not end us (or our children,
  // who inherit the setting) by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->signals = std::make_unique<asio::signal_set>(impl_->ex, SIGINT, SIGTERM);
  // A pending signal wait must not keep the server's state alive, so the handlers hold a weak
  // pointer and give up when the state is gone.
  std::weak_ptr<Impl> weak = impl_;
  // One async_wait delivers one signal, so the lambda is passed to itself to wait again. That
  // keeps both signals caught during a shutdown, where a second one would otherwise go unheard.
  auto wait = [weak](auto&& again) -> void {
    auto self = weak.lock();
    if (!self) return;
    self->signals->async_wait([weak, again](const boost::system::error_code& ec, int signal_number) {
      auto self = weak.lock();
      // An error here means that the wait was cancelled, as close() does; returning without
      // waiting again ends the chain.
      if (ec || !self) return;
      log().info("Received signal {}, shutting down.", signal_number);
      // The handler cannot await, so the stop runs as a task in a group that close() waits for.
      self->stops.spawn(self->ex, "daemon stop", Impl::stop_on_signal(self));
      again(again);
    });
  };
  wait(wait);
}

Task<Json> WebSocketServer::stop() {
  auto self = impl_;
  co_return co_await self->stop();
}

// Waits for the event that stop() sets, whether the stop came from a client, a signal or the
// owner.
Task<void> WebSocketServer::wait_for_shutdown() {
  auto self = impl_;
  co_await self->shutdown_event.wait();
}

// Takes the daemon down in order: services, queued answers, the listening server, sender tasks,
// plotting, stops still running, signal waits. The senders must outlast the flush, since they are
// the ones that write the answers.
Task<void> WebSocketServer::close() {
  auto self = impl_;
  if (!self->shutdown_event.is_set()) co_await self->stop();
  // Answers queued before the end (that of "exit" above all) go out first.
  auto flush = [](std::shared_ptr<Impl> self) -> Task<void> {
    // Links may close and leave the set during the waits, so the loop runs over a copy, which also
    // keeps them alive.
    const LinkSet links = self->links;
    for (const auto& link : links)
      if (!link->closed) co_await link->idle.wait();
  };
  auto flushed = flush(self);
  // A client that does not read would keep its link from becoming idle; the time limit stops it
  // from blocking the shutdown, and its remaining messages are then given up.
  co_await async::with_timeout(std::move(flushed), self->options.flush_timeout);
  if (self->webserver) {
    self->webserver->close();
    co_await self->webserver->await_closed();
  }
  // Cancelling is only a request; the wait that follows makes sure that the sender coroutines have
  // really ended.
  self->senders.cancel_all();
  co_await self->senders.wait_all();
  co_await self->plotting->close();
  // Waited for rather than cancelled, so that a stop begun by a signal still finishes ending its
  // services.
  co_await self->stops.wait_all();
  // The pending signal wait counts as work for the event loop, so without this the io.run() in
  // run_daemon would not return.
  if (self->signals) self->signals->cancel();
  log().info("morv daemon exiting");
}

}  // namespace morv::daemon
