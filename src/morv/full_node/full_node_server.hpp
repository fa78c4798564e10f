#pragma once
// What the full node needs of its peer server: sending to peers by type or
// by node id, and the open connections. In programs it is the service's
// MorvServer (`peer_server_sink`); tests put a recorder in its place.
// Loop-only.

#include <memory>
#include <optional>
#include <vector>

#include "morv/protocols/node_type.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

class MorvServer;
class WSMorvConnection;

class FullNodeServer {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;
  virtual ~FullNodeServer() = default;

  virtual bytes32 node_id() const = 0;
  // To every connection of `node_type` but `exclude`.
  virtual void send_to_all(const std::vector<Message>& messages, NodeType node_type,
                           std::optional<bytes32> exclude = std::nullopt) = 0;
  // To the one connection with that node id, when it is open.
  virtual void send_to_specific(const std::vector<Message>& messages, const bytes32& node_id) = 0;
  virtual bool is_connected(const bytes32& node_id) const = 0;
  virtual std::vector<Connection> get_connections(std::optional<NodeType> node_type) const = 0;
};

// The MorvServer behind the interface; it must outlive the sink.
std::unique_ptr<FullNodeServer> peer_server_sink(MorvServer& server);

}  // namespace morv
