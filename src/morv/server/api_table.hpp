#pragma once
// The peer API of a service: one handler per message kind it answers,
// registered once per API class. The handler's payload parameter is checked
// at compile time against the kind's payload record:
//
//   table.add<ProtocolMessageTypes::request_peers, &FullNodeAPI::request_peers>({.peer_required = true});
//
// with a member function taking (Payload[, std::shared_ptr<WSMorvConnection>[, Bytes]])
// and returning async::Task<std::optional<Message>> (the reply, or nothing).
// A table is filled before links use it and read-only afterwards.

#include <array>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/shared_protocol.hpp"

namespace morv {

class WSMorvConnection;

struct ApiHandlerOptions {
  bool peer_required = false;   // the handler also receives the connection
  bool bytes_required = false;  // the handler also receives the payload's bytes
  bool execute_task = false;    // no time limit; not cancelled when the link closes
  std::vector<ProtocolMessageTypes> reply_types;  // informative
};

// Base of every service's peer API object.
class PeerApi {
 public:
  virtual ~PeerApi() = default;
  // While false, incoming messages are dropped without a reply.
  virtual bool api_ready() const { return true; }
};

class ApiTable {
 public:
  using Invoke = async::Task<std::optional<Message>> (*)(PeerApi&, Bytes, std::shared_ptr<WSMorvConnection>);
  struct Entry {
    Invoke invoke = nullptr;
    ApiHandlerOptions options;
  };

  template <ProtocolMessageTypes K, auto Member>
  void add(ApiHandlerOptions options = {}) {
    entries_[static_cast<std::uint8_t>(K)] = Entry{&invoke<K, Member>, std::move(options)};
  }

  // The handler of a kind; nothing when the API does not answer it.
  const Entry* find(ProtocolMessageTypes kind) const {
    const Entry& e = entries_[static_cast<std::uint8_t>(kind)];
    return e.invoke ? &e : nullptr;
  }

 private:
  template <class M>
  struct MemberClass;
  template <class C, class R, class... A>
  struct MemberClass<R (C::*)(A...)> {
    using type = C;
  };

  template <ProtocolMessageTypes K, auto Member>
  static async::Task<std::optional<Message>> invoke(PeerApi& api, Bytes bytes, std::shared_ptr<WSMorvConnection> peer) {
    using Api = typename MemberClass<decltype(Member)>::type;
    using P = PayloadOfT<K>;
    using Peer = std::shared_ptr<WSMorvConnection>;
    using M = decltype(Member);
    P payload = P::from_bytes(bytes);
    Api& self = static_cast<Api&>(api);
    if constexpr (std::is_invocable_v<M, Api&, P, Peer, Bytes>) {
      auto reply = co_await (self.*Member)(std::move(payload), std::move(peer), std::move(bytes));
      co_return reply;
    } else if constexpr (std::is_invocable_v<M, Api&, P, Peer>) {
      auto reply = co_await (self.*Member)(std::move(payload), std::move(peer));
      co_return reply;
    } else {
      static_assert(std::is_invocable_v<M, Api&, P>, "a handler takes its kind's payload record first");
      auto reply = co_await (self.*Member)(std::move(payload));
      co_return reply;
    }
  }

  std::array<Entry, 256> entries_{};
};

}  // namespace morv
