#pragma once
// The one peer link a plot-sync sender or receiver talks over: the
// harvester's link to its farmer, or the farmer's link to one harvester.
// Programs wrap their WSMorvConnection (ws_peer_link); tests put a link of
// their own in its place. Loop-only, like the connection behind it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "morv/async/task.hpp"
#include "morv/protocols/node_type.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {
class WSMorvConnection;
}

namespace morv::plot_sync {

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Queues a message; false, and nothing sent, when the link is closing.
  virtual bool send_message(Message message) = 0;
  // Sends `payload` as a request of `kind` and waits at most `timeout` for
  // the reply, whose kind the request must allow; nothing when none came.
  virtual async::Task<std::optional<Message>> call_api(ProtocolMessageTypes kind, Bytes payload,
                                                       std::chrono::milliseconds timeout) = 0;
  virtual bytes32 peer_node_id() const = 0;
  virtual std::string peer_host() const = 0;
  // The port the peer's server listens on, as its handshake said.
  virtual std::uint16_t peer_port() const = 0;
  virtual std::optional<NodeType> connection_type() const = 0;
  // "host:port", for log lines.
  std::string get_peer_logging() const { return peer_host() + ":" + std::to_string(peer_port()); }
};

std::shared_ptr<PeerLink> ws_peer_link(std::shared_ptr<WSMorvConnection> connection);

}  // namespace morv::plot_sync
