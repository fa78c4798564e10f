#pragma once
// WSMorvConnection: one open peer link of a service. It runs the handshake,
// then three tasks: the reader (checks each incoming frame against the
// inbound rate limiter and either completes a waiting request or queues the
// frame), the dispatcher (one handler task per incoming message, at most
// kMaxConcurrentHandlers at a time) and the sender (the outbound rate
// limiter, then one WebSocket frame per message). Requests carry ids from
// this side's half (shared_protocol.hpp) and wait for the reply with the
// same id.
//
// Owned by shared_ptr; every task holds a strong reference. Loop-only: use
// it from the event loop that created it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/async/event.hpp"
#include "morv/async/mutex.hpp"
#include "morv/async/queue.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/rate_limiter.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/server/api_table.hpp"
#include "morv/server/ws_transport.hpp"
#include "morv/util/err.hpp"
#include "morv/util/log.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// WebSocket close codes used on peer links.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::uint16_t kCloseInternalError = 1011;

// Ban for a peer that breaks the inbound rate limits of a full node or sends
// an oversized message.
inline constexpr int RATE_LIMIT_BAN_SECONDS = 300;

class WSMorvConnection : public std::enable_shared_from_this<WSMorvConnection> {
 public:
  // Called with (connection, ban seconds, already closed).
  using CloseCallback = std::function<void(const std::shared_ptr<WSMorvConnection>&, int, bool)>;
  using ReceivedMessageCallback = std::function<void(const std::shared_ptr<WSMorvConnection>&)>;

  // Handler tasks of one link that may run at once; further messages wait in
  // the incoming queue, so a peer cannot make this side start unbounded work.
  static constexpr std::size_t kMaxConcurrentHandlers = 256;
  // A handler not marked execute_task is stopped after this long.
  static constexpr std::chrono::seconds kHandlerTimeout{600};
  // Waiting for the peer's handshake.
  static constexpr std::chrono::seconds kHandshakeTimeout{30};
  // A frame held back by the outbound limiter is offered again after this long.
  static constexpr std::chrono::seconds kHeldBackRetry{1};

  struct Options {
    NodeType local_type = NodeType::FULL_NODE;
    std::uint16_t local_port = 0;
    std::vector<CapabilityPair> local_capabilities = default_capabilities();
    bool is_outbound = false;
    bytes32 peer_node_id;
    std::uint64_t inbound_rate_limit_percent = 100;
    std::uint64_t outbound_rate_limit_percent = 100;
    std::shared_ptr<PeerApi> api;
    const ApiTable* api_table = nullptr;  // must outlive the connection
    CloseCallback close_callback;
    ReceivedMessageCallback received_message_callback;
    const async::Clock* clock = &async::system_clock();
    std::string log_name = "morv.server";
  };

  static std::shared_ptr<WSMorvConnection> create(async::Executor ex, std::shared_ptr<WsTransport> transport,
                                                  Options options);

  // Exchanges handshakes; on success starts the reader, dispatcher and
  // sender. Throws ProtocolError (INVALID_HANDSHAKE, INCOMPATIBLE_NETWORK_ID)
  // or ValueError (a payload that does not decode, an unknown node type).
  async::Task<void> perform_handshake(std::string network_id);

  // Queues a frame; false, and nothing queued, once closing has begun.
  bool send_message(Message message);
  void send_messages(std::vector<Message> messages);

  // Sends `message` as a request and waits at most `timeout` for its reply.
  async::Task<std::optional<Message>> send_request(Message message, std::chrono::milliseconds timeout);

  // The typed request: checks that the peer's service answers the kind, sends
  // the payload and checks the reply's kind (a reply kind the request does not
  // allow bans the peer and throws ProtocolError INVALID_PROTOCOL_MESSAGE).
  // Nothing when no reply came or it was empty. Decode the result with the
  // reply kind's payload record (PayloadOfT).
  template <ProtocolMessageTypes K>
  async::Task<std::optional<Message>> call_api(PayloadOfT<K> payload,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // Named first: g++ 12 destroys temporaries of an awaited call twice when
    // the await ends in an exception.
    auto task = call_api_bytes(K, payload.to_bytes(), timeout);
    auto reply = co_await std::move(task);
    co_return reply;
  }
  async::Task<std::optional<Message>> call_api_bytes(ProtocolMessageTypes kind, Bytes payload,
                                                     std::chrono::milliseconds timeout);

  // Starts the close sequence (see the .cpp) and returns when it is done.
  async::Task<void> close(int ban_seconds = 0, std::uint16_t ws_close_code = kCloseNormal,
                          std::optional<Err> error = std::nullopt);
  async::Task<void> wait_until_closed();
  // Logs and starts closing with a 10 s ban, code 1002 and
  // INVALID_PROTOCOL_MESSAGE (without waiting for the close, so that a
  // handler of this link may call it).
  void ban_peer_bad_protocol(const std::string& log_err_msg);

  bool closed() const { return closed_; }
  bool is_outbound() const { return is_outbound_; }
  const bytes32& peer_node_id() const { return peer_node_id_; }
  const std::string& peer_host() const { return transport_->remote_host(); }
  // The socket's remote port, and the local server port this side reports.
  std::uint16_t peer_port() const { return transport_->remote_port(); }
  std::uint16_t local_port() const { return local_port_; }
  std::optional<NodeType> connection_type() const { return connection_type_; }
  std::optional<std::uint16_t> peer_server_port() const { return peer_server_port_; }
  const std::string& get_version() const { return version_; }
  const std::string& protocol_version() const { return protocol_version_; }
  std::string get_tls_version() const { return transport_->tls_version(); }
  bool has_capability(Capability c) const { return morv::has_capability(peer_capabilities_, c); }
  const std::vector<Capability>& peer_capabilities() const { return peer_capabilities_; }
  double creation_time() const { return creation_time_; }
  double last_message_time() const { return last_message_time_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::size_t pending_request_count() const { return pending_.size(); }
  // "host:port" with the peer's server port when known, else the socket's.
  std::string get_peer_logging() const;

  struct Private;  // construction goes through create()
  WSMorvConnection(Private, async::Executor ex, std::shared_ptr<WsTransport> transport, Options options);
  ~WSMorvConnection();

 private:
  struct Pending {
    async::Event done;
    std::optional<Message> reply;
  };

  static async::Task<void> reader(std::shared_ptr<WSMorvConnection> self);
  static async::Task<void> dispatcher(std::shared_ptr<WSMorvConnection> self);
  static async::Task<void> sender(std::shared_ptr<WSMorvConnection> self);
  static async::Task<void> handle(std::shared_ptr<WSMorvConnection> self, Message message,
                                  async::Semaphore::Guard slot);
  static async::Task<void> requeue_later(std::shared_ptr<WSMorvConnection> self, Message message);
  static async::Task<void> close_task(std::shared_ptr<WSMorvConnection> self, int ban_seconds, std::uint16_t code,
                                      std::optional<Err> error);
  void start_close(int ban_seconds, std::uint16_t code, std::optional<Err> error);
  void start_tasks();
  std::string kind_name(std::uint8_t id) const;

  async::Executor ex_;
  std::shared_ptr<WsTransport> transport_;
  std::shared_ptr<PeerApi> api_;
  const ApiTable* api_table_;
  NodeType local_type_;
  std::uint16_t local_port_;
  std::vector<CapabilityPair> local_capabilities_for_handshake_;
  std::vector<Capability> local_capabilities_;
  bytes32 peer_node_id_;
  CloseCallback close_callback_;
  ReceivedMessageCallback received_message_callback_;
  const async::Clock& clock_;
  Logger log_;
  RateLimiter outbound_rate_limiter_;
  RateLimiter inbound_rate_limiter_;
  bool is_outbound_;
  async::Queue<Message> incoming_queue_;
  async::Queue<Message> outgoing_queue_;
  // The task groups outlive the connection briefly: the last owner of a
  // connection is often one of its own tasks, and a group must not be torn
  // down from inside a task it holds. The destructor hands them to the loop.
  struct Groups {
    async::TaskGroup api_tasks;
    async::TaskGroup execute_tasks;
    async::TaskGroup helper_tasks;
  };
  std::shared_ptr<Groups> groups_ = std::make_shared<Groups>();
  async::Semaphore handler_slots_{kMaxConcurrentHandlers};
  double creation_time_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t bytes_written_ = 0;
  double last_message_time_ = 0;
  std::optional<std::uint16_t> peer_server_port_;
  std::optional<async::TaskHandle> inbound_task_;
  std::optional<async::TaskHandle> incoming_message_task_;
  std::optional<async::TaskHandle> outbound_task_;
  std::unordered_map<std::uint16_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  async::Event closed_event_;
  std::optional<NodeType> connection_type_;
  RequestIdCounter request_nonce_;
  std::vector<Capability> peer_capabilities_;
  std::string version_ = "0";
  std::string protocol_version_ = "0";
  std::map<std::uint8_t, async::Clock::SteadyTime> log_rate_limit_last_time_;
};

}  // namespace morv
