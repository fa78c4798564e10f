/*
 * Forwards the full node's FullNodeServer calls to a MorvServer held by reference, keeping no
 * other state, and hands the adapter out through peer_server_sink as the interface type.
 */
#include "morv/full_node/full_node_server.hpp"

#include "morv/server/morv_server.hpp"

namespace morv {
namespace {

class MorvServerSink final : public FullNodeServer {
 public:
  explicit MorvServerSink(MorvServer& server) : server_(server) {}

  bytes32 node_id() const override { return server_.node_id(); }
  // The default for exclude is declared in FullNodeServer only, so it applies to calls through the
  // interface, not to calls on this class.
  void send_to_all(const std::vector<Message>& messages, NodeType node_type,
                   std::optional<bytes32> exclude) override {
    server_.send_to_all(messages, node_type, exclude);
  }
  void send_to_specific(const std::vector<Message>& messages, const bytes32& node_id) override {
    server_.send_to_specific(messages, node_id);
  }
  bool is_connected(const bytes32& node_id) const override {
    for (const auto& c : server_.get_connections())
      if (c->peer_node_id() == node_id) return true;
    return false;
  }
  std::vector<Connection> get_connections(std::optional<NodeType> node_type) const override {
    return server_.get_connections(node_type);
  }

 private:
  MorvServer& server_;
};

}  // namespace

std::unique_ptr<FullNodeServer> peer_server_sink(MorvServer& server) {
  return std::make_unique<MorvServerSink>(server);
}

}  // namespace morv
