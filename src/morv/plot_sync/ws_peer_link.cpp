/*
 * Adapts a WSMorvConnection to the PeerLink interface by forwarding each call, so that plot sync
 * code can talk to a peer without including the websocket server's header.
 */
#include "morv/plot_sync/peer_link.hpp"

#include "morv/server/ws_connection.hpp"

namespace morv::plot_sync {
namespace {

class WsPeerLink final : public PeerLink {
 public:
  explicit WsPeerLink(std::shared_ptr<WSMorvConnection> connection) : connection_(std::move(connection)) {}
  bool send_message(Message message) override { return connection_->send_message(std::move(message)); }
  // The coroutine only hands the call on: the result, an empty one included, reaches the caller as
  // the connection gave it.
  async::Task<std::optional<Message>> call_api(ProtocolMessageTypes kind, Bytes payload,
                                               std::chrono::milliseconds timeout) override {
    auto calling = connection_->call_api_bytes(kind, std::move(payload), timeout);
    co_return co_await std::move(calling);
  }
  bytes32 peer_node_id() const override { return connection_->peer_node_id(); }
  std::string peer_host() const override { return connection_->peer_host(); }
  // Every link in a server's table has finished its handshake, which names the port.
  std::uint16_t peer_port() const override { return connection_->peer_server_port().value_or(0); }
  std::optional<NodeType> connection_type() const override { return connection_->connection_type(); }

 private:
  // Shared ownership: the connection object lives at least as long as this link, even after other
  // holders drop it.
  std::shared_ptr<WSMorvConnection> connection_;
};

}  // namespace

std::shared_ptr<PeerLink> ws_peer_link(std::shared_ptr<WSMorvConnection> connection) {
  return std::make_shared<WsPeerLink>(std::move(connection));
}

}  // namespace morv::plot_sync
