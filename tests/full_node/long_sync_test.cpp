// The long sync on loopback TLS: a node far behind its peer validates the
// peer's weight proof and downloads the chain in batches, keeps what it
// added when it is stopped halfway, and leaves a lighter fork for the
// heavier chain; a peer whose weight proof does not hold is banned and the
// node leaves sync mode.
#include <gtest/gtest.h>

#include "full_node/loopback_nodes.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/full_node_api.hpp"
#include "morv/full_node/weight_proof.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

using namespace std::chrono_literals;
using K = ProtocolMessageTypes;

// Several sub-epochs (170 blocks each on the test constants), far more than
// a short sync covers and than the recent part of a weight proof.
constexpr std::size_t kChainBlocks = 1000;

const std::vector<FullBlock>& long_chain() {
  static const std::vector<FullBlock> blocks =
      testing::cached_test_chain(*testing::shared_block_tools(), {.num_blocks = kChainBlocks, .transactions = false});
  return blocks;
}

std::vector<FullBlockPtr> pointers(const std::vector<FullBlock>& blocks, std::size_t from, std::size_t to) {
  std::vector<FullBlockPtr> out;
  for (std::size_t i = from; i < std::min(to, blocks.size()); ++i) out.push_back(std::make_shared<const FullBlock>(blocks[i]));
  return out;
}

// Adds consecutive blocks the way a sync does, many at a time.
async::Task<void> add_in_batches(FullNode* node, std::vector<FullBlockPtr> blocks) {
  auto held = co_await node->blockchain_lock_high_priority().acquire();
  constexpr std::size_t kBatch = 100;
  for (std::size_t i = 0; i < blocks.size(); i += kBatch) {
    std::vector<FullBlockPtr> part(blocks.begin() + static_cast<std::ptrdiff_t>(i),
                                   blocks.begin() + static_cast<std::ptrdiff_t>(std::min(blocks.size(), i + kBatch)));
    auto added = co_await node->add_block_batch(std::move(part), nullptr, std::nullopt, std::nullopt);
    if (!added.first) throw std::runtime_error("the test chain was refused");
  }
}

class LongSyncTest : public ::testing::Test {
 protected:
  // One database holding the whole chain, copied into the nodes that serve
  // it.
  static void SetUpTestSuite() {
    seed_dir_ = new testing::TempDir();
    testing::LoopbackNodes maker;
    maker.clock.set_unix(testing::newest_timestamp(long_chain()) + 10);
    maker.start(0);
    maker.run(add_in_batches(&maker.node(0), pointers(long_chain(), 0, kChainBlocks)));
    const std::filesystem::path db = maker.node(0).db_path();
    maker.stop(0);
    std::filesystem::copy_file(db, seed_dir_->path() / "chain.sqlite");
  }
  LongSyncTest() { nodes.clock.set_unix(testing::newest_timestamp(long_chain()) + 10); }
  static void TearDownTestSuite() {
    delete seed_dir_;
    seed_dir_ = nullptr;
  }

  // Node `index` restarted on a copy of the whole chain.
  void serve_chain(std::size_t index) {
    const std::filesystem::path db = nodes.node(index).db_path();
    nodes.stop(index);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
    std::filesystem::copy_file(seed_dir_->path() / "chain.sqlite", db, std::filesystem::copy_options::overwrite_existing);
    nodes.start(index);
  }

  std::optional<std::uint32_t> peak_height(std::size_t index) {
    const auto peak = nodes.node(index).blockchain().get_peak();
    if (!peak) return std::nullopt;
    return peak->height.value();
  }

  // Runs until node `index` has the whole chain. A long sync first waits
  // a while for more peers' peaks: the clock skips that wait.
  bool synced_to_the_end(std::size_t index, bool* saw_sync_mode = nullptr) {
    bool skipped = false;
    return nodes.run_until(
        [&] {
          const SyncStore& store = nodes.node(index).sync_store();
          if (store.get_long_sync() && !skipped) {
            nodes.clock.advance(31);
            skipped = true;
          }
          if (!store.get_long_sync()) skipped = false;
          if (saw_sync_mode && store.get_sync_mode()) *saw_sync_mode = true;
          return nodes.peak_hash(index) == long_chain().back().header_hash() && !store.get_long_sync();
        },
        300s);
  }

  testing::LoopbackNodes nodes;
  static testing::TempDir* seed_dir_;
};

testing::TempDir* LongSyncTest::seed_dir_ = nullptr;

TEST_F(LongSyncTest, AFarBehindNodeSyncsFromAWeightProofAndAStopLosesNothing) {
  const std::vector<FullBlock>& blocks = long_chain();
  nodes.start(0);
  serve_chain(0);
  nodes.start(1);
  ASSERT_TRUE(nodes.connect(1, 0));

  // Stopped in the middle of the download.
  bool skipped = false;
  ASSERT_TRUE(nodes.run_until(
      [&] {
        const SyncStore& store = nodes.node(1).sync_store();
        if (store.get_long_sync() && !skipped) {
          nodes.clock.advance(31);
          skipped = true;
        }
        return store.get_sync_mode() && peak_height(1) >= 400u;
      },
      300s));
  const std::optional<bytes32> reached = nodes.peak_hash(1);
  ASSERT_NE(reached, blocks.back().header_hash());
  nodes.stop(1);

  // Every block added before the stop is there after it.
  nodes.start(1);
  EXPECT_EQ(nodes.peak_hash(1), reached);
  EXPECT_FALSE(nodes.node(1).sync_store().get_sync_mode());

  bool saw_sync_mode = false;
  ASSERT_TRUE(nodes.connect(1, 0));
  ASSERT_TRUE(synced_to_the_end(1, &saw_sync_mode));
  EXPECT_TRUE(saw_sync_mode);
  const SyncStore& store = nodes.node(1).sync_store();
  EXPECT_FALSE(store.get_sync_mode());
  EXPECT_FALSE(store.get_long_sync());
  for (std::uint32_t h : {0u, 169u, 400u, 777u, static_cast<std::uint32_t>(kChainBlocks - 1)})
    EXPECT_EQ(nodes.node(1).blockchain().height_to_hash(uint32(h)), blocks[h].header_hash()) << h;
  const std::int64_t coins = nodes.run(nodes.node(0).coin_store().num_unspent());
  EXPECT_EQ(nodes.run(nodes.node(1).coin_store().num_unspent()), coins);
}

TEST_F(LongSyncTest, ALighterForkGivesWayToTheHeavierChain) {
  const std::vector<FullBlock>& blocks = long_chain();
  constexpr std::size_t kShared = 400;
  simulator::BlockGenerationOptions fork_options;
  fork_options.seed = Bytes{7};
  std::vector<FullBlock> fork = testing::shared_block_tools()->get_consecutive_blocks(
      40, std::vector<FullBlock>(blocks.begin(), blocks.begin() + kShared), fork_options);
  ASSERT_NE(fork[kShared].header_hash(), blocks[kShared].header_hash());

  nodes.start(0);
  serve_chain(0);
  nodes.start(1);
  nodes.run(add_in_batches(&nodes.node(1), pointers(fork, 0, fork.size())));
  ASSERT_EQ(nodes.peak_hash(1), fork.back().header_hash());

  ASSERT_TRUE(nodes.connect(1, 0));
  bool saw_sync_mode = false;
  ASSERT_TRUE(synced_to_the_end(1, &saw_sync_mode));
  EXPECT_TRUE(saw_sync_mode);
  for (std::size_t h : {kShared - 1, kShared, kShared + 39, kShared + 40})
    EXPECT_EQ(nodes.node(1).blockchain().height_to_hash(uint32(static_cast<std::uint32_t>(h))), blocks[h].header_hash())
        << h;
}

// A full node whose weight proof is whatever the test gives it.
class ProofGivingPeer final : public PeerApi {
 public:
  using Reply = async::Task<std::optional<Message>>;
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::request_block, &ProofGivingPeer::request_block>({.reply_types = {K::respond_block, K::reject_block}});
      t.add<K::request_proof_of_weight, &ProofGivingPeer::request_proof_of_weight>(
          {.reply_types = {K::respond_proof_of_weight}});
      t.add<K::new_peak, &ProofGivingPeer::ignore<NewPeak>>();
      t.add<K::respond_peers, &ProofGivingPeer::ignore<RespondPeers>>();
      t.add<K::request_peers, &ProofGivingPeer::ignore<RequestPeers>>();
      t.add<K::request_mempool_transactions, &ProofGivingPeer::ignore<RequestMempoolTransactions>>();
      t.add<K::new_signage_point_or_end_of_sub_slot, &ProofGivingPeer::ignore<NewSignagePointOrEndOfSubSlot>>();
      return t;
    }();
    return t;
  }
  Reply request_block(RequestBlock) { co_return make_msg(K::respond_block, RespondBlock{tip}); }
  Reply request_proof_of_weight(RequestProofOfWeight request) {
    ++proofs_asked;
    co_return make_msg(K::respond_proof_of_weight, RespondProofOfWeight{proof, request.tip});
  }
  template <class T>
  Reply ignore(T) {
    co_return std::nullopt;
  }
  FullBlock tip;
  WeightProof proof;
  int proofs_asked = 0;
};

TEST_F(LongSyncTest, APeerWithABadWeightProofIsBanned) {
  const std::vector<FullBlock>& blocks = long_chain();
  const FullBlock& tip = blocks.back();
  nodes.start(0);
  serve_chain(0);
  const std::shared_ptr<const WeightProof> good =
      nodes.run(nodes.node(0).weight_proof_handler()->get_proof_of_weight(tip.header_hash()));
  ASSERT_TRUE(good);
  nodes.start(1);  // the node under test; never linked to node 0
  FullNode& node = nodes.node(1);

  const std::vector<std::pair<const char*, std::function<void(WeightProof&)>>> cases = {
      {"no recent chain", [](WeightProof& p) { p.recent_chain_data.clear(); }},
      {"wrong height", [](WeightProof& p) { p.recent_chain_data.pop_back(); }},
      {"wrong weight",
       [](WeightProof& p) {
         auto& weight = p.recent_chain_data.back().reward_chain_block.weight;
         weight = uint128(weight.value() + 1);
       }},
      {"a summary altered", [](WeightProof& p) { p.sub_epochs[1].reward_chain_hash = bytes32(); }},
  };
  int address = 2;
  for (const auto& [name, tamper] : cases) {
    SCOPED_TRACE(name);
    auto peer = std::make_shared<ProofGivingPeer>();
    peer->tip = tip;
    peer->proof = *good;
    tamper(peer->proof);
    const std::string host = "127.0.0." + std::to_string(address++);
    auto link = nodes.link(NodeType::FULL_NODE, peer, ProofGivingPeer::table(), 1, host);
    ASSERT_TRUE(link);
    const NewPeak announce{tip.header_hash(), tip.height(), tip.weight(), uint32(0),
                           tip.reward_chain_block.get_unfinished().get_hash()};
    link->send_message(make_msg(K::new_peak, announce));

    bool skipped = false;
    ASSERT_TRUE(nodes.run_until([&] {
      if (node.sync_store().get_long_sync() && !skipped) {
        nodes.clock.advance(31);
        skipped = true;
      }
      return peer->proofs_asked == 1 && nodes.server(1).is_banned(host) && !node.sync_store().get_long_sync();
    }));
    EXPECT_FALSE(node.sync_store().get_sync_mode());
    EXPECT_FALSE(node.blockchain().get_peak());
    EXPECT_TRUE(nodes.run_until([&] { return node.server().get_connections(NodeType::FULL_NODE).empty(); }));
  }
}

}  // namespace
}  // namespace morv
