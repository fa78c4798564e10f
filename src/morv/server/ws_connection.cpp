/*
 * Runs one WebSocket link to a peer, from the handshake to the close. perform_handshake() must
 * succeed first; it stores what the peer said about itself and starts three tasks. The reader
 * decodes frames and hands replies to the waiting send_request(), and the rest to the dispatcher,
 * which spawns a handler per message. Handler replies and our own messages go through the outgoing
 * queue to the sender, the one task that writes after the handshake. Both directions pass a rate
 * limiter. Failures lead to close_task(), which sets closed_, closes both queues and wakes pending
 * requests.
 */
#include "morv/server/ws_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "morv/async/timeout.hpp"
#include "morv/protocols/protocol_state_machine.hpp"
#include "morv/server/network.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/version.hpp"

namespace morv {

namespace asio = boost::asio;
using async::Task;
using async::describe_exception;
using async::is_cancellation;
using K = ProtocolMessageTypes;

namespace {

// How long the close sequence lets the frame being written finish, and then
// waits for the peer to answer the close frame.
constexpr std::chrono::seconds kSenderDrain{2};
constexpr std::chrono::seconds kCloseHandshake{5};
// Self-imposed holds of one kind are logged at most this often.
constexpr std::chrono::seconds kHoldLogInterval{60};

// True when the payload is larger than its kind allows in any window of the
// table; unknown kinds have no limit here.
bool over_size_limit(const Message& message, const RateLimitTable& table) {
  // Ids come from the peer and may name no kind we know, so the lookup can fail. A kind whose
  // category is none takes the table's default settings. A payload of exactly max_size still
  // passes.
  const auto kind = message_type_from_id(message.type.value());
  if (!kind) return false;
  const RateLimitEntry& entry = table.entry(*kind);
  const RLSettings& settings = entry.category == RateLimitCategory::none ? table.default_settings : entry.settings;
  return message.data.size() > settings.max_size;
}

}  // namespace

// Passed to the constructor, which std::make_shared needs to be able to call. The type is defined
// only in this file, so other code cannot build one and has to go through create(). That also
// guarantees a shared owner, which shared_from_this() depends on.
struct WSMorvConnection::Private {};

std::shared_ptr<WSMorvConnection> WSMorvConnection::create(async::Executor ex, std::shared_ptr<WsTransport> transport,
                                                           Options options) {
  // The peer's host decides the localhost exemptions from rate limiting and appears in the logs,
  // so a link without one is refused before any object exists.
  if (transport->remote_host().empty()) {
    throw ValueError("Was not able to get peername for " + options.peer_node_id.to_string());
  }
  return std::make_shared<WSMorvConnection>(Private{}, std::move(ex), std::move(transport), std::move(options));
}

// options.clock must not be null: it is dereferenced here for the clock, both rate limiters and
// the creation time. local_capabilities_ is computed from the handshake list, so that member has
// to be initialized first; the order of declaration in the class decides this, not the order
// written here.
WSMorvConnection::WSMorvConnection(Private, async::Executor ex, std::shared_ptr<WsTransport> transport,
                                   Options options)
    : ex_(std::move(ex)),
      transport_(std::move(transport)),
      api_(std::move(options.api)),
      api_table_(options.api_table),
      local_type_(options.local_type),
      local_port_(options.local_port),
      local_capabilities_for_handshake_(std::move(options.local_capabilities)),
      local_capabilities_(known_active_capabilities(local_capabilities_for_handshake_)),
      peer_node_id_(options.peer_node_id),
      close_callback_(std::move(options.close_callback)),
      received_message_callback_(std::move(options.received_message_callback)),
      clock_(*options.clock),
      log_(options.log_name),
      outbound_rate_limiter_(false, *options.clock, 60, options.outbound_rate_limit_percent),
      inbound_rate_limiter_(true, *options.clock, 60, options.inbound_rate_limit_percent),
      is_outbound_(options.is_outbound),
      creation_time_(options.clock->unix_now()),
      request_nonce_(options.is_outbound ? LinkSide::dialing : LinkSide::accepting) {}

WSMorvConnection::~WSMorvConnection() {
  // The last reference may be dropped by a task belonging to one of these groups, and destroying
  // the groups here would then destroy that task while it is still running. asio::post never runs
  // its function inline, so the groups outlive this destructor and go in a later turn of the
  // executor.
  asio::post(ex_, [groups = std::move(groups_)]() mutable { groups.reset(); });
}

std::string WSMorvConnection::get_peer_logging() const {
  // The port the peer announced in its handshake is preferred; until that is known, the port of
  // the socket stands in.
  const std::uint16_t port = peer_server_port_ ? *peer_server_port_ : transport_->remote_port();
  return fmt::format("{}:{}", transport_->remote_host(), port);
}

std::string WSMorvConnection::kind_name(std::uint8_t id) const {
  auto kind = message_type_from_id(id);
  return kind ? std::string(message_type_name(*kind)) : std::string("Unknown");
}

// ---- Handshake ----

Task<void> WSMorvConnection::perform_handshake(std::string network_id) {
  // The handshake carries the capability list as configured, while the rate limiters work with the
  // reduced list in local_capabilities_.
  const Handshake ours{network_id,
                       std::string(morv::protocol_version),
                       morv_full_version_str(),
                       uint16(local_port_),
                       uint8(static_cast<std::uint8_t>(local_type_)),
                       local_capabilities_for_handshake_};
  const Bytes our_frame = make_msg(K::handshake, ours).to_bytes();
  const LinkSide side = is_outbound_ ? LinkSide::dialing : LinkSide::accepting;

  // The dialing side speaks first. The accepting side reads and checks the peer's handshake before
  // it writes its own, so a dialer that is refused never receives ours.
  if (side == LinkSide::dialing) {
    auto write = transport_->write(our_frame, true);
    auto error = co_await std::move(write);
    if (!error.empty()) throw ProtocolError(Err::INVALID_HANDSHAKE);
  }
  auto read_task = async::with_timeout(transport_->read(), kHandshakeTimeout);
  auto read = co_await std::move(read_task);
  if (!read) {
    // The timed-out read has left the socket unusable.
    transport_->abort();
    throw ProtocolError(Err::INVALID_HANDSHAKE);
  }
  if (read->kind != WsReadResult::Kind::binary) throw ProtocolError(Err::INVALID_HANDSHAKE);
  Message frame;
  // An undecodable first frame is reported with the same error as a missing or non-binary one, so
  // callers see INVALID_HANDSHAKE for all of them.
  try {
    frame = Message::from_bytes(read->data);
  } catch (const ValueError&) {
    throw ProtocolError(Err::INVALID_HANDSHAKE);
  }
  // Payloads are decoded only within their kind's size limit; before the
  // handshake no other kind is expected.
  if (over_size_limit(frame, rate_limits_v1())) throw ProtocolError(Err::INVALID_HANDSHAKE);
  auto checked = check_peer_handshake(frame, network_id, side);
  // A failure with a code becomes a ProtocolError carrying that code; one without becomes a
  // ValueError carrying the detail text.
  if (auto* failure = std::get_if<HandshakeFailure>(&checked)) {
    if (failure->code) throw ProtocolError(*failure->code);
    throw ValueError(failure->detail);
  }
  if (side == LinkSide::accepting) {
    auto write = transport_->write(our_frame, true);
    auto error = co_await std::move(write);
    if (!error.empty()) throw ProtocolError(Err::INVALID_HANDSHAKE);
  }
  auto& info = std::get<PeerHandshakeInfo>(checked);
  version_ = info.software_version;
  protocol_version_ = info.protocol_version;
  peer_server_port_ = info.server_port;
  connection_type_ = info.node_type;
  peer_capabilities_ = std::move(info.capabilities);
  // Must come last: the reader and the sender use peer_capabilities_ for rate limits, and handlers
  // may call call_api_bytes(), which throws while connection_type_ is unset.
  start_tasks();
}

void WSMorvConnection::start_tasks() {
  // Each task's coroutine keeps its own shared_ptr, so the connection stays alive until all three
  // have ended. Dropping the outside references is therefore not enough to end a link; it has to
  // be closed.
  auto self = shared_from_this();
  inbound_task_ = async::spawn_logged(ex_, "connection reader", reader(self));
  incoming_message_task_ = async::spawn_logged(ex_, "connection dispatcher", dispatcher(self));
  outbound_task_ = async::spawn_logged(ex_, "connection sender", sender(self));
}

// ---- Sending and requests ----

bool WSMorvConnection::send_message(Message message) {
  if (closed_) return false;
  return outgoing_queue_.push(std::move(message));
}

void WSMorvConnection::send_messages(std::vector<Message> messages) {
  if (closed_) return;
  for (Message& m : messages) outgoing_queue_.push(std::move(m));
}

Task<std::optional<Message>> WSMorvConnection::send_request(Message message, std::chrono::milliseconds timeout) {
  if (closed_) co_return std::nullopt;
  auto self = shared_from_this();  // the wait may outlive every other owner
  const std::uint16_t id = request_nonce_.next();
  auto pending = std::make_shared<Pending>();
  // Registered before the message is queued, so that the reader finds the entry however soon the
  // reply comes.
  pending_[id] = pending;
  message.id = uint16(id);
  if (!send_message(std::move(message))) {
    pending_.erase(id);
    co_return std::nullopt;
  }
  // The wait ends in one of three ways: the reader stored a reply, the timeout passed, or
  // close_task() set the event without a reply. Its result is not needed, since pending->reply is
  // empty in the last two cases.
  auto wait = async::with_timeout(pending->done.wait(), timeout);
  co_await std::move(wait);
  auto it = pending_.find(id);
  // Ids have 16 bits and come round again, so the entry under this id may by now belong to a later
  // request. Comparing the pointers leaves that one in place.
  if (it != pending_.end() && it->second == pending) pending_.erase(it);
  co_return std::move(pending->reply);
}

Task<std::optional<Message>> WSMorvConnection::call_api_bytes(ProtocolMessageTypes kind, Bytes payload,
                                                              std::chrono::milliseconds timeout) {
  // The peer's node type is known only after the handshake, and it decides which kinds the peer
  // answers. Asking for another kind is a mistake of the caller and throws before anything is
  // sent.
  if (!connection_type_) throw ValueError("handshake not done yet");
  if (!node_type_answers(*connection_type_, kind)) {
    throw std::invalid_argument(fmt::format("Node type {} does not have method {}",
                                            node_type_name(*connection_type_), message_type_name(kind)));
  }
  auto request = send_request(make_msg(kind, std::move(payload)), timeout);
  auto reply = co_await std::move(request);
  // No reply and a reply with an empty payload look the same to the caller, and the kind of an
  // empty reply is not checked.
  if (!reply || reply->data.empty()) co_return std::nullopt;
  const auto received = message_type_from_id(reply->type.value());
  // A reply of a kind that does not answer the request bans the peer and also throws, so the
  // caller cannot mistake it for a timeout, which gives nullopt.
  if (!received || !message_response_ok(kind, *received)) {
    ban_peer_bad_protocol(fmt::format("WSConnection.invoke sent message {} but received {}", message_type_name(kind),
                                      kind_name(reply->type.value())));
    throw ProtocolError(Err::INVALID_PROTOCOL_MESSAGE);
  }
  co_return reply;
}

Task<void> WSMorvConnection::requeue_later(std::shared_ptr<WSMorvConnection> self, Message message) {
  // The message goes back through the queue and so meets the rate limiter again, possibly to be
  // held once more. Messages queued meanwhile may overtake it. If the link has closed during the
  // sleep, send_message() refuses it and it is dropped.
  co_await async::sleep(kHeldBackRetry);
  self->send_message(std::move(message));
}

Task<void> WSMorvConnection::sender(std::shared_ptr<WSMorvConnection> self) {
  while (true) {
    auto next = co_await self->outgoing_queue_.pop();
    // An empty result is the signal to stop: close_task() closes the queue and then waits for this
    // task to end.
    if (!next) co_return;
    Message& message = *next;
    Bytes frame;
    try {
      frame = message.to_bytes();
    } catch (const std::exception& e) {
      self->log_.error("Exception: {} with {}", e.what(), self->peer_host());
      self->start_close(0, kCloseInternalError, Err::UNKNOWN);
      co_return;
    }
    // The peer refuses (and bans us for) a WebSocket message over the limit,
    // header included; such a frame can never be sent.
    if (frame.size() > max_message_size) {
      self->log_.error("Dropping outgoing {} of {} bytes to {}: over the message limit",
                       self->kind_name(message.type.value()), frame.size(), self->peer_host());
      continue;
    }
    // The limiter is asked before the localhost test, so traffic to a local peer is still counted
    // although it is never held back.
    if (!self->outbound_rate_limiter_.process_msg_and_check(message, self->local_capabilities_,
                                                            self->peer_capabilities_) &&
        !is_localhost(self->peer_host())) {
      const std::uint8_t id = message.type.value();
      const auto kind = message_type_from_id(id);
      const auto now = self->clock_.steady_now();
      auto last = self->log_rate_limit_last_time_.find(id);
      if (last == self->log_rate_limit_last_time_.end() || now - last->second >= kHoldLogInterval) {
        self->log_.debug("Rate limiting ourselves. message type: {}, peer: {}", self->kind_name(id),
                         self->peer_host());
      }
      // Updated on every hold, logged or not, so the interval runs from the latest hold. With
      // holds of one kind at 0, 50 and 100 seconds only the first is logged, since 100 - 50 is
      // below 60; the next line needs a quiet gap of at least 60 seconds.
      self->log_rate_limit_last_time_[id] = now;
      // A payload over its kind's size limit is refused in every window:
      // retrying it would never end.
      if (over_size_limit(message, get_rate_limits_to_use(self->local_capabilities_, self->peer_capabilities_))) {
        self->log_.error("Dropping outgoing {} of {} bytes to {}: over its size limit", self->kind_name(id),
                         message.data.size(), self->peer_host());
      } else if (kind != K::respond_peers) {
        // Retried by a separate task so that the sender can go on with other kinds in the
        // meantime. A held respond_peers is dropped instead of retried.
        self->groups_->helper_tasks.spawn(self->ex_, "held back frame", requeue_later(self, std::move(message)));
      }
      continue;
    }
    auto write = self->transport_->write(std::move(frame), true);
    auto error = co_await std::move(write);
    if (!error.empty()) {
      self->log_.warning("{} {}", error, self->peer_host());
      self->start_close(0, kCloseNormal, std::nullopt);
      co_return;
    }
    // The frame was moved into the write, so the count is based on the message. The reader, in
    // contrast, counts whole frames as received.
    self->bytes_written_ += message.data.size() + 8;
  }
}

// ---- Reading and dispatching ----

Task<void> WSMorvConnection::reader(std::shared_ptr<WSMorvConnection> self) {
  while (!self->closed_) {
    auto r = co_await self->transport_->read();
    switch (r.kind) {
      case WsReadResult::Kind::closed:
        self->start_close(0, kCloseNormal, std::nullopt);
        co_return;
      case WsReadResult::Kind::too_big:
        self->log_.error("WebSocket Error: {}", r.error_text);
        self->start_close(RATE_LIMIT_BAN_SECONDS, kCloseMessageTooBig, std::nullopt);
        co_return;
      case WsReadResult::Kind::error:
        // Once closing has begun, a failing read is expected and not worth an error line. The
        // start_close() that follows then only reports to the close callback.
        if (!self->closed_) self->log_.error("WebSocket Error: {}", r.error_text);
        self->start_close(0, kCloseNormal, std::nullopt);
        co_return;
      case WsReadResult::Kind::text:
        self->log_.error("Unexpected WebSocket message type: text");
        self->start_close(0, kCloseNormal, std::nullopt);
        co_return;
      case WsReadResult::Kind::binary:
        break;
    }
    Message message;
    bool undecodable = false;
    try {
      message = Message::from_bytes(r.data);
    } catch (const ValueError& e) {
      self->log_.error("Exception: {}", e.what());
      undecodable = true;
    }
    if (undecodable) {
      // A link whose frames cannot be read is of no use: end it rather than
      // leave it open without a reader.
      self->start_close(INVALID_PROTOCOL_BAN_SECONDS, kCloseProtocolError, Err::INVALID_PROTOCOL_MESSAGE);
      co_return;
    }
    self->bytes_read_ += r.data.size();
    self->last_message_time_ = self->clock_.unix_now();
    if (!self->inbound_rate_limiter_.process_msg_and_check(message, self->local_capabilities_,
                                                           self->peer_capabilities_)) {
      // Only a full node ends the link over a rate limit, and not for a local peer. In the other
      // cases the message is still delivered, unless its payload is over the size limit checked
      // below.
      if (self->local_type_ == NodeType::FULL_NODE && !is_localhost(self->peer_host())) {
        self->log_.error("Peer has been rate limited and will be disconnected: {}, message: {}", self->peer_host(),
                         self->kind_name(message.type.value()));
        self->start_close(RATE_LIMIT_BAN_SECONDS, kCloseNormal, std::nullopt);
        co_return;
      }
      self->log_.debug("Peer surpassed rate limit {}, message: {}", self->peer_host(),
                       self->kind_name(message.type.value()));
      // A payload beyond its kind's size limit is not delivered: its handler
      // would decode it, and decoding costs memory in proportion to its size.
      if (over_size_limit(message, get_rate_limits_to_use(self->local_capabilities_, self->peer_capabilities_))) {
        self->log_.error("Dropping {} of {} bytes from {}: over its size limit", self->kind_name(message.type.value()),
                         message.data.size(), self->peer_host());
        continue;
      }
    }
    // An id that matches no pending request is not an error: it is the peer's own request, or a
    // reply that came after our timeout. Both go on to the dispatcher.
    if (message.id) {
      auto it = self->pending_.find(message.id->value());
      if (it != self->pending_.end()) {
        auto pending = it->second;
        // Removed at once, so a second message with the same id cannot overwrite the reply. The
        // reply has to be stored before done is set, because the woken send_request() reads it.
        self->pending_.erase(it);
        pending->reply = std::move(message);
        pending->done.set();
        continue;
      }
    }
    self->incoming_queue_.push(std::move(message));
  }
}

Task<void> WSMorvConnection::dispatcher(std::shared_ptr<WSMorvConnection> self) {
  while (true) {
    auto next = co_await self->incoming_queue_.pop();
    if (!next) co_return;
    // When all slots are taken the dispatcher waits here and further messages stay in the queue,
    // which bounds the number of handlers at work. Taking the slot after the pop means none is
    // held while the queue is empty.
    auto slot = co_await self->handler_slots_.acquire();
    const auto kind = message_type_from_id(next->type.value());
    const ApiTable::Entry* entry = kind && self->api_table_ ? self->api_table_->find(*kind) : nullptr;
    const bool execute = entry != nullptr && entry->options.execute_task;
    // The group decides what happens at close: close_task() cancels api_tasks, while handlers in
    // execute_tasks are left to run on.
    async::TaskGroup& group = execute ? self->groups_->execute_tasks : self->groups_->api_tasks;
    group.spawn(self->ex_, "peer handler", handle(self, std::move(*next), std::move(slot)));
  }
}

Task<void> WSMorvConnection::handle(std::shared_ptr<WSMorvConnection> self, Message message,
                                    async::Semaphore::Guard slot) {
  const std::string name = self->kind_name(message.type.value());
  std::exception_ptr failure;
  try {
    // Called for messages of unknown kinds too. It runs inside the try, so an exception from it is
    // treated like a failing handler and closes the link with a ban.
    if (self->received_message_callback_) self->received_message_callback_(self);
    const auto kind = message_type_from_id(message.type.value());
    const ApiTable::Entry* entry = kind && self->api_table_ ? self->api_table_->find(*kind) : nullptr;
    if (entry == nullptr || !self->api_) {
      self->log_.error("Non existing function: {}", name);
      throw ProtocolError(Err::INVALID_PROTOCOL_MESSAGE, {ErrDetail(name)});
    }
    if (!self->api_->api_ready()) co_return;
    std::optional<Message> reply;
    // Handlers marked execute_task run without a time limit; the others are cut off after
    // kHandlerTimeout.
    if (entry->options.execute_task) {
      auto call = entry->invoke(*self->api_, std::move(message.data), self);
      auto r = co_await std::move(call);
      reply = std::move(r);
    } else {
      auto call = async::with_timeout(entry->invoke(*self->api_, message.data, self), kHandlerTimeout);
      auto r = co_await std::move(call);
      // Two optionals are nested here: an empty outer one means the time ran out, an empty inner
      // one that the handler has no reply. A timeout is logged but leaves the link open.
      if (!r) {
        self->log_.error("Timeout error for: {}", name);
        co_return;
      }
      reply = std::move(*r);
    }
    if (reply) {
      // The peer finds its waiting request by this id, so the reply must carry the id of the
      // message it answers.
      reply->id = message.id;
      self->send_message(std::move(*reply));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  slot.release();
  // close_task() cancels running handlers, and that must not count as an API failure that bans the
  // peer. Real exceptions after the close has begun are logged at debug level only, as there is no
  // link left to end.
  if (failure && !is_cancellation(failure)) {
    if (self->closed_) {
      self->log_.debug("Exception: {}, closed connection {}. Message: {}", describe_exception(failure),
                       self->get_peer_logging(), name);
    } else {
      self->log_.error("Exception: {}, closed connection {}. Message: {}", describe_exception(failure),
                       self->get_peer_logging(), name);
      self->start_close(API_EXCEPTION_BAN_SECONDS, kCloseProtocolError, Err::UNKNOWN);
    }
  }
}

// ---- Closing ----

void WSMorvConnection::ban_peer_bad_protocol(const std::string& log_err_msg) {
  log_.error("Banning peer for {} seconds: {} {}", INTERNAL_PROTOCOL_ERROR_BAN_SECONDS, peer_host(), log_err_msg);
  start_close(INTERNAL_PROTOCOL_ERROR_BAN_SECONDS, kCloseProtocolError, Err::INVALID_PROTOCOL_MESSAGE);
}

void WSMorvConnection::start_close(int ban_seconds, std::uint16_t code, std::optional<Err> error) {
  // A task of its own, so that a close started by the reader, the sender or a
  // handler never waits on or cancels the task that started it.
  groups_->helper_tasks.spawn(ex_, "connection close", close_task(shared_from_this(), ban_seconds, code, error));
}

// Runs the sequence in the caller's own task, unlike start_close(). The sender must not call it,
// since the sequence waits for the sender to finish.
Task<void> WSMorvConnection::close(int ban_seconds, std::uint16_t ws_close_code, std::optional<Err> error) {
  auto task = close_task(shared_from_this(), ban_seconds, ws_close_code, error);
  co_await std::move(task);
}

Task<void> WSMorvConnection::wait_until_closed() { co_await closed_event_.wait(); }

// The close sequence. Cancelling a WebSocket write or read mid-way tears the
// socket down, so the order matters: stop taking work, let the frame being
// written finish, send the close frame, and only then cancel what is left.
Task<void> WSMorvConnection::close_task(std::shared_ptr<WSMorvConnection> self, int ban_seconds, std::uint16_t code,
                                        std::optional<Err> error) {
  // Exceptions from the callback are logged and swallowed, so that the event after it is still
  // set.
  auto notify = [&self](int ban, bool already_closed) {
    if (!self->close_callback_) return;
    try {
      self->close_callback_(self, ban, already_closed);
    } catch (const std::exception& e) {
      self->log_.error("Error in close callback: {}", e.what());
    }
  };
  // A later close does not repeat the sequence but still passes its ban time to the callback. If
  // the reader closes with 0 and a handler then fails, the callback hears of the handler's ban
  // with already_closed true.
  if (self->closed_) {
    notify(ban_seconds, true);
    self->closed_event_.set();
    co_return;
  }
  // Set before the first co_await, so that a second close running during the waits below takes the
  // branch above.
  self->closed_ = true;
  self->incoming_queue_.close();
  self->outgoing_queue_.close();
  // There is no sender when the handshake never completed. Otherwise it gets two seconds to finish
  // its write, after which the transport is aborted to free it.
  if (self->outbound_task_ && !self->outbound_task_->done()) {
    auto drain = async::with_timeout(self->outbound_task_->wait(), kSenderDrain);
    const bool drained = co_await std::move(drain);
    if (!drained) self->transport_->abort();
  }
  // The close frame's reason is the error's number as decimal text, or empty when there is no
  // error.
  const std::string reason = error ? std::to_string(err_value(*error)) : std::string();
  auto close_ws = self->transport_->close(code, reason, kCloseHandshake);
  co_await std::move(close_ws);
  async::cancel_task_safe(self->inbound_task_, &self->log_);
  async::cancel_task_safe(self->incoming_message_task_, &self->log_);
  // helper_tasks must not be cancelled here: a close begun by start_close() is itself running in
  // that group.
  self->groups_->api_tasks.cancel_all();
  // Moved out first, so the loop does not depend on pending_, from which woken requests erase.
  // They find no entry of theirs and return nullopt.
  auto pending = std::move(self->pending_);
  self->pending_.clear();
  for (auto& [id, p] : pending) p->done.set();
  notify(ban_seconds, false);
  self->closed_event_.set();
}

}  // namespace morv
