#pragma once
// Full-node services on loopback TLS in one process, each in a root of its
// own, on one loop and one manual clock set just after the test chain; and
// peer servers of other types (wallets, pretend full nodes) linked to them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "full_node/node_fixture.hpp"
#include "morv/full_node/full_node_service.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/server/ssl_paths.hpp"
#include "morv/server/ws_connection.hpp"
#include "morv/ssl/certificates.hpp"
#include "support/temp_dir.hpp"

namespace morv::testing {

// Adds consecutive blocks in batches of 100 under the high-priority
// blockchain lock; throws when one is refused.
inline async::Task<void> add_in_batches(FullNode* node, std::vector<FullBlockPtr> blocks) {
  auto held = co_await node->blockchain_lock_high_priority().acquire();
  constexpr std::size_t kBatch = 100;
  for (std::size_t i = 0; i < blocks.size(); i += kBatch) {
    const auto first = blocks.begin() + static_cast<std::ptrdiff_t>(i);
    std::vector<FullBlockPtr> part(first, first + static_cast<std::ptrdiff_t>(std::min(kBatch, blocks.size() - i)));
    auto add = node->add_block_batch(std::move(part), nullptr, std::nullopt, std::nullopt);
    auto added = co_await std::move(add);
    if (!added.first) throw std::runtime_error("a block of the batch was refused");
  }
}

class LoopbackNodes {
 public:
  using Connection = std::shared_ptr<WSMorvConnection>;

  LoopbackNodes() { clock.set_unix(newest_timestamp(node_test_chain()) + 10); }
  ~LoopbackNodes() { stop_all(); }

  void stop_all() {
    for (auto& peer : peers_) {
      peer->close_all();
      run_task(io, peer->await_closed());
    }
    peers_.clear();
    for (std::size_t i = 0; i < nodes_.size(); ++i) stop(i);
  }

  // Starts node `index` (a new one when index == count), on its root's
  // database as the previous run left it. `adjust` edits the full_node
  // section first.
  FullNodeService& start(std::size_t index, const std::function<void(YAML::Node&)>& adjust = {}) {
    if (index == nodes_.size()) {
      nodes_.push_back(std::make_unique<Running>());
      if (index > 0) own_certificates(nodes_.back()->root);
    }
    Running& n = *nodes_.at(index);
    YAML::Node config = n.root.config();
    if (adjust) {
      YAML::Node section = config["full_node"];
      adjust(section);
    }
    FullNodeServiceOptions options;
    options.dependencies.clock = &clock;
    options.adjust_service = [](server::ServiceOptions& o) { o.check_ssl_permissions = false; };
    options.make_rpc_api = make_rpc_api;
    n.service = create_full_node_service(io.get_executor(), n.root.root(), config, shared_block_tools()->constants(),
                                         false, std::move(options));
    run_task(io, n.service->service->start());
    return *n.service;
  }
  void stop(std::size_t index) {
    Running& n = *nodes_.at(index);
    if (!n.service) return;
    n.service->service->stop();
    run_task(io, n.service->service->wait_closed());
    n.service.reset();
  }
  FullNode& node(std::size_t index) { return *nodes_.at(index)->service->node; }
  FullNodeService& service(std::size_t index) { return *nodes_.at(index)->service; }
  MorvServer& server(std::size_t index) {
    return dynamic_cast<MorvServer&>(nodes_.at(index)->service->service->server());
  }
  std::filesystem::path root(std::size_t index) const { return nodes_.at(index)->root.root(); }
  FullNodeAPI& api(std::size_t index) { return *nodes_.at(index)->service->api; }

  // Node `from` dials node `to`.
  bool connect(std::size_t from, std::size_t to) {
    auto& server = nodes_.at(from)->service->service->server();
    const std::uint16_t port = nodes_.at(to)->service->service->port();
    return run_task(io, server.start_client(PeerInfo("127.0.0.1", port)));
  }

  // A peer server of `type` with the certificates of node 0's root, linked
  // to node `to` from `local_address` (a loopback address other than
  // 127.0.0.1 can be banned); its connection to the node.
  Connection link(NodeType type, std::shared_ptr<PeerApi> api, const ApiTable& table, std::size_t to = 0,
                  std::optional<std::string> local_address = std::nullopt) {
    const NodeRoot& root = nodes_.at(0)->root;
    const YAML::Node config = root.config();
    // The certificates of the peer's own service (a full node's would be
    // node 0's own, and node 0 refuses a link to itself).
    const char* service = type == NodeType::WALLET     ? "wallet"
                          : type == NodeType::FARMER   ? "farmer"
                          : type == NodeType::TIMELORD ? "timelord"
                                                       : "full_node";
    const YAML::Node section = config[service];
    MorvServer::Options o;
    o.local_type = type;
    o.network_id = config["full_node"]["selected_network"].as<std::string>();
    o.api = std::move(api);
    o.api_table = &table;
    o.private_ca = private_ssl_ca_paths(root.root(), config);
    o.network_ca = morv_ssl_ca_paths(root.root(), config);
    o.private_cert = private_ssl_paths(root.root(), section);
    o.public_cert = public_ssl_paths(root.root(), section);
    o.check_permissions = false;
    o.local_address = std::move(local_address);
    auto peer = MorvServer::create(io.get_executor(), std::move(o));
    run_task(io, peer->start(false, false));
    peers_.push_back(peer);
    const std::uint16_t port = nodes_.at(to)->service->service->port();
    if (!run_task(io, peer->start_client(PeerInfo("127.0.0.1", port)))) return nullptr;
    auto connections = peer->get_connections(NodeType::FULL_NODE);
    return connections.empty() ? nullptr : connections.front();
  }

  // Runs the loop until `done` or `limit`; whether `done` came true.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // run_until, and whenever node `index` starts a long sync, the clock
  // moves past the sync's wait for more peers' peaks.
  bool run_syncing(std::size_t index, const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(300)) {
    bool skipped = false;
    return run_until(
        [&] {
          const bool long_sync = node(index).sync_store().get_long_sync();
          if (long_sync && !skipped) clock.advance(31);
          skipped = long_sync;
          return done();
        },
        limit);
  }
  template <class T>
  T run(async::Task<T> task) {
    return run_task(io, std::move(task));
  }
  void run(async::Task<void> task) { run_task(io, std::move(task)); }

  // Adds blocks [from, to) to node `index` directly.
  void add_blocks(std::size_t index, const std::vector<FullBlock>& blocks, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < blocks.size(); ++i)
      run(node(index).add_block(std::make_shared<const FullBlock>(blocks[i]), nullptr));
  }
  // Adds blocks [from, to) to node `index` the way a sync does, many at a
  // time under the blockchain lock, without peak processing (a restart
  // does it).
  void add_batches(std::size_t index, const std::vector<FullBlock>& blocks, std::size_t from, std::size_t to) {
    std::vector<FullBlockPtr> list;
    for (std::size_t i = from; i < to && i < blocks.size(); ++i) list.push_back(std::make_shared<const FullBlock>(blocks[i]));
    run(add_in_batches(&node(index), std::move(list)));
  }
  // Restarts node `index` on a copy of the chain database `db_file`.
  void restart_on_database(std::size_t index, const std::filesystem::path& db_file) {
    const std::filesystem::path db = node(index).db_path();
    stop(index);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
    std::filesystem::copy_file(db_file, db, std::filesystem::copy_options::overwrite_existing);
    start(index);
  }
  // Writes a chain database holding `blocks` to `db_file` (made by a node
  // of its own, whose clock is set after the newest block).
  static void write_chain_database(const std::vector<FullBlock>& blocks, const std::filesystem::path& db_file) {
    LoopbackNodes maker;
    maker.clock.set_unix(newest_timestamp(blocks) + 10);
    maker.start(0);
    maker.add_batches(0, blocks, 0, blocks.size());
    const std::filesystem::path db = maker.node(0).db_path();
    maker.stop(0);
    std::filesystem::copy_file(db, db_file);
  }

  std::optional<bytes32> peak_hash(std::size_t index) {
    const auto peak = node(index).blockchain().get_peak();
    if (!peak) return std::nullopt;
    return peak->header_hash;
  }

  boost::asio::io_context io{1};
  async::ManualClock clock;
  // The route table the nodes started from now on serve (with
  // start_rpc_server in their section); none when empty.
  std::function<std::shared_ptr<rpc::RpcApi>(std::shared_ptr<FullNode>)> make_rpc_api;

 private:
  // Full-node certificates of its own, so that the nodes' ids differ.
  static void own_certificates(const NodeRoot& root) {
    const std::filesystem::path ssl_dir = root.root() / "config" / "ssl";
    ssl::generate_ssl_for_nodes(ssl_dir, read_file(ssl_dir / "ca" / "private_ca.crt"),
                                read_file(ssl_dir / "ca" / "private_ca.key"), "private", {"full_node"}, true);
    ssl::generate_ssl_for_nodes(ssl_dir, read_file(ssl_dir / "ca" / "morv_ca.crt"),
                                read_file(ssl_dir / "ca" / "morv_ca.key"), "public", {"full_node"}, true);
  }

  struct Running {
    NodeRoot root;
    std::unique_ptr<FullNodeService> service;
  };
  std::vector<std::unique_ptr<Running>> nodes_;
  std::vector<std::shared_ptr<MorvServer>> peers_;
};

}  // namespace morv::testing
