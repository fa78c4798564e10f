#pragma once
// A full-node service on a fixture chain, serving its RPC table on loopback
// TLS, and a client of it holding the installation's certificates.

#include <memory>

#include "full_node/loopback_nodes.hpp"
#include "morv/rpc/full_node/full_node_rpc_api.hpp"
#include "morv/rpc/full_node/full_node_rpc_client.hpp"
#include "morv/rpc/rpc_server.hpp"

namespace morv::testing {

class RpcNode {
 public:
  // Starts the node with `blocks` of the node test chain added.
  explicit RpcNode(std::size_t blocks = 0) {
    nodes.make_rpc_api = [](std::shared_ptr<FullNode> node) -> std::shared_ptr<rpc::RpcApi> {
      return std::make_shared<FullNodeRpcApi>(std::move(node));
    };
    nodes.start(0, [](YAML::Node& section) {
      section["start_rpc_server"] = true;
      section["rpc_port"] = 0;
    });
    nodes.add_blocks(0, node_test_chain(), 0, blocks);
    client = std::make_unique<FullNodeRpcClient>(
        rpc::RpcClient::create(nodes.root(0), load_config(nodes.root(0), kConfigFileName), rpc_port()));
  }

  std::uint16_t rpc_port() { return nodes.service(0).service->rpc_server()->listen_port(); }
  FullNode& node() { return nodes.node(0); }

  template <class T>
  T run(async::Task<T> task) {
    return nodes.run(std::move(task));
  }
  // The route's whole answer, failures included (no exception).
  Json call(const std::string& route, Json request) {
    return nodes.run(nodes.service(0).service->rpc_server()->handle_route("/" + route, std::move(request)));
  }

  LoopbackNodes nodes;
  std::unique_ptr<FullNodeRpcClient> client;
};

}  // namespace morv::testing
