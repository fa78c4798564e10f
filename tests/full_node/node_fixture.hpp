#pragma once
// A FullNode in a temporary root of its own, started on the test's loop,
// with a recorder in place of its peer server: every message the node sends
// is kept per receiver. The chain is a cached BlockTools chain whose reward
// coins pay the farmer wallet tool; the node's clock is a manual one set to
// the chain's newest timestamp.

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/async/clock.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/config.hpp"
#include "support/run_task.hpp"
#include "support/ssl_template.hpp"
#include "support/temp_dir.hpp"
#include "support/test_blocks.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv::testing {

// The peer server of a FullNode in tests: a table of pretend peers by node
// id and type, and every message sent to each.
class RecordingServer final : public FullNodeServer {
 public:
  struct Sent {
    bytes32 to;
    ProtocolMessageTypes kind;
    Bytes data;
  };

  void add_peer(const bytes32& id, NodeType type) { peers_[id] = type; }
  void remove_peer(const bytes32& id) { peers_.erase(id); }

  bytes32 node_id() const override { return bytes32(); }
  void send_to_all(const std::vector<Message>& messages, NodeType node_type,
                   std::optional<bytes32> exclude) override {
    for (const auto& [id, type] : peers_)
      if (type == node_type && id != exclude) record(messages, id);
  }
  void send_to_specific(const std::vector<Message>& messages, const bytes32& node_id) override {
    if (peers_.contains(node_id)) record(messages, node_id);
  }
  bool is_connected(const bytes32& node_id) const override { return peers_.contains(node_id); }
  std::vector<Connection> get_connections(std::optional<NodeType>) const override { return {}; }

  // The kinds each peer received, in order (peers without any are absent).
  std::map<bytes32, std::vector<ProtocolMessageTypes>> kinds() const {
    std::map<bytes32, std::vector<ProtocolMessageTypes>> out;
    for (const Sent& s : sent) out[s.to].push_back(s.kind);
    return out;
  }
  template <class T>
  std::vector<T> payloads(const bytes32& to, ProtocolMessageTypes kind) const {
    std::vector<T> out;
    for (const Sent& s : sent)
      if (s.to == to && s.kind == kind) out.push_back(T::from_bytes(s.data));
    return out;
  }

  std::vector<Sent> sent;

 private:
  void record(const std::vector<Message>& messages, const bytes32& to) {
    for (const Message& m : messages) sent.push_back(Sent{to, static_cast<ProtocolMessageTypes>(m.type.value()), m.data});
  }
  std::map<bytes32, NodeType> peers_;
};

// A root in a temporary directory: the default configuration on the test
// network, its own TLS files, and the full node running single-threaded.
class NodeRoot {
 public:
  NodeRoot() {
    create_default_morv_config(root());
    morv::testing::copy_ssl_template(root());
    YAML::Node config = load_config(root(), kConfigFileName);
    config["selected_network"] = "testnet0";
    for (const char* section : {"full_node", "wallet", "timelord", "farmer"})
      config[section]["selected_network"] = "testnet0";
    config["full_node"]["single_threaded"] = true;
    // No introducer or DNS seeds beyond the test's own links.
    config["full_node"]["introducer_peer"] = YAML::Node(YAML::NodeType::Null);
    config["full_node"]["dns_servers"] = YAML::Node(YAML::NodeType::Sequence);
    config["full_node"]["port"] = 0;
    config["full_node"]["enable_upnp"] = false;
    config["full_node"]["start_rpc_server"] = false;
    save_config(root(), kConfigFileName, config);
  }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  YAML::Node config() const { return load_config(root(), kConfigFileName); }
  YAML::Node section() const { return config()["full_node"]; }

 private:
  TempDir dir_;
};

// The blocks of the node tests: a short chain with a few spends whose rewards
// pay the farmer wallet tool.
inline const std::vector<FullBlock>& node_test_chain() {
  static const std::vector<FullBlock> blocks = cached_test_chain(*shared_block_tools(), {.num_blocks = 24, .transactions = true});
  return blocks;
}

inline double newest_timestamp(const std::vector<FullBlock>& blocks) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (it->foliage_transaction_block) return static_cast<double>(it->foliage_transaction_block->timestamp.value());
  return 0;
}

class NodeHarness {
 public:
  explicit NodeHarness(const NodeRoot& root, std::optional<YAML::Node> section = std::nullopt) : root_(root) {
    clock.set_unix(newest_timestamp(node_test_chain()) + 10);
    open(section ? *section : root.section());
  }
  ~NodeHarness() { close(); }

  void open(YAML::Node section) {
    node = std::make_shared<FullNode>(io.get_executor(), section, root_.root(), shared_block_tools()->constants(),
                                      FullNodeDependencies{&clock});
    auto sink = std::make_unique<RecordingServer>();
    server = sink.get();
    node->set_server_sink(std::move(sink));
  }
  void start() { run_task(io, node->start()); }
  void close() {
    if (!node) return;
    node->close();
    run_task(io, node->await_closed());
    node.reset();
    server = nullptr;
  }
  // Adds the blocks in order through add_block.
  void add_blocks(const std::vector<FullBlock>& blocks, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, blocks.size());
    for (std::size_t i = from; i < to; ++i)
      run_task(io, node->add_block(std::make_shared<const FullBlock>(blocks[i]), nullptr));
  }
  template <class T>
  T run(async::Task<T> task) {
    return run_task(io, std::move(task));
  }
  void run(async::Task<void> task) { run_task(io, std::move(task)); }

  boost::asio::io_context io{1};
  async::ManualClock clock;
  std::shared_ptr<FullNode> node;
  RecordingServer* server = nullptr;

 private:
  const NodeRoot& root_;
};

}  // namespace morv::testing
