// The long sync on loopback TLS: a node far behind its peer validates the
// peer's weight proof and downloads the chain in batches, keeps what it
// added when it is stopped halfway, and leaves a lighter fork for the
// heavier chain; a peer whose weight proof or first batch does not hold is
// banned and the node leaves sync mode.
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

class LongSyncTest : public ::testing::Test {
 protected:
  // One database holding the whole chain, copied into the nodes that serve
  // it.
  static void SetUpTestSuite() {
    seed_dir_ = new testing::TempDir();
    testing::LoopbackNodes::write_chain_database(long_chain(), seed_db());
  }
  LongSyncTest() { nodes.clock.set_unix(testing::newest_timestamp(long_chain()) + 10); }
  static void TearDownTestSuite() {
    delete seed_dir_;
    seed_dir_ = nullptr;
  }

  static std::filesystem::path seed_db() { return seed_dir_->path() / "chain.sqlite"; }
  // Node `index` restarted on a copy of the whole chain.
  void serve_chain(std::size_t index) { nodes.restart_on_database(index, seed_db()); }

  std::optional<std::uint32_t> peak_height(std::size_t index) {
    const auto peak = nodes.node(index).blockchain().get_peak();
    if (!peak) return std::nullopt;
    return peak->height.value();
  }

  // Runs until node `index` has the whole chain and its sync has ended.
  bool synced_to_the_end(std::size_t index, bool* saw_sync_mode = nullptr) {
    return nodes.run_syncing(index, [&] {
      const SyncStore& store = nodes.node(index).sync_store();
      if (saw_sync_mode && store.get_sync_mode()) *saw_sync_mode = true;
      return nodes.peak_hash(index) == long_chain().back().header_hash() && !store.get_long_sync();
    });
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
  ASSERT_TRUE(nodes.run_syncing(1, [&] { return nodes.node(1).sync_store().get_sync_mode() && peak_height(1) >= 400u; }));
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
  nodes.add_batches(1, fork, 0, fork.size());
  ASSERT_EQ(nodes.peak_hash(1), fork.back().header_hash());

  ASSERT_TRUE(nodes.connect(1, 0));
  bool saw_sync_mode = false;
  ASSERT_TRUE(synced_to_the_end(1, &saw_sync_mode));
  EXPECT_TRUE(saw_sync_mode);
  for (std::size_t h : {kShared - 1, kShared, kShared + 39, kShared + 40})
    EXPECT_EQ(nodes.node(1).blockchain().height_to_hash(uint32(static_cast<std::uint32_t>(h))), blocks[h].header_hash())
        << h;
}

// A full node that serves the chain, with the weight proof the test gives
// it and, when `bad_height` is set, an altered block at that height.
class ProofGivingPeer final : public PeerApi {
 public:
  using Reply = async::Task<std::optional<Message>>;
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::request_block, &ProofGivingPeer::request_block>({.reply_types = {K::respond_block, K::reject_block}});
      t.add<K::request_proof_of_weight, &ProofGivingPeer::request_proof_of_weight>(
          {.reply_types = {K::respond_proof_of_weight}});
      t.add<K::request_blocks, &ProofGivingPeer::request_blocks>({.reply_types = {K::respond_blocks, K::reject_blocks}});
      t.add<K::new_peak, &ProofGivingPeer::ignore<NewPeak>>();
      t.add<K::respond_peers, &ProofGivingPeer::ignore<RespondPeers>>();
      t.add<K::request_peers, &ProofGivingPeer::ignore<RequestPeers>>();
      t.add<K::request_mempool_transactions, &ProofGivingPeer::ignore<RequestMempoolTransactions>>();
      t.add<K::new_signage_point_or_end_of_sub_slot, &ProofGivingPeer::ignore<NewSignagePointOrEndOfSubSlot>>();
      return t;
    }();
    return t;
  }
  Reply request_block(RequestBlock) { co_return make_msg(K::respond_block, RespondBlock{chain->back()}); }
  Reply request_blocks(RequestBlocks request) {
    RespondBlocks reply{request.start_height, request.end_height, {}};
    for (std::uint32_t h = request.start_height.value(); h <= request.end_height.value(); ++h) {
      reply.blocks.push_back(chain->at(h));
      if (h == bad_height) {
        auto& weight = reply.blocks.back().reward_chain_block.weight;
        weight = uint128(weight.value() + 1);
      }
    }
    co_return make_msg(K::respond_blocks, reply);
  }
  Reply request_proof_of_weight(RequestProofOfWeight request) {
    ++proofs_asked;
    co_return make_msg(K::respond_proof_of_weight, RespondProofOfWeight{proof, request.tip});
  }
  template <class T>
  Reply ignore(T) {
    co_return std::nullopt;
  }
  const std::vector<FullBlock>* chain = nullptr;
  WeightProof proof;
  std::optional<std::uint32_t> bad_height;
  int proofs_asked = 0;
};

TEST_F(LongSyncTest, APeerWithABadWeightProofOrBatchIsBanned) {
  const std::vector<FullBlock>& blocks = long_chain();
  const FullBlock& tip = blocks.back();
  nodes.start(0);
  serve_chain(0);
  const std::shared_ptr<const WeightProof> good =
      nodes.run(nodes.node(0).weight_proof_handler()->get_proof_of_weight(tip.header_hash()));
  ASSERT_TRUE(good);
  nodes.start(1);  // the node under test; never linked to node 0
  FullNode& node = nodes.node(1);

  struct Case {
    const char* name;
    std::function<void(WeightProof&)> tamper;
    std::optional<std::uint32_t> bad_height;
  };
  const std::vector<Case> cases = {
      {"no recent chain", [](WeightProof& p) { p.recent_chain_data.clear(); }, std::nullopt},
      {"wrong height", [](WeightProof& p) { p.recent_chain_data.pop_back(); }, std::nullopt},
      {"wrong weight",
       [](WeightProof& p) {
         auto& weight = p.recent_chain_data.back().reward_chain_block.weight;
         weight = uint128(weight.value() + 1);
       },
       std::nullopt},
      {"a summary altered", [](WeightProof& p) { p.sub_epochs[1].reward_chain_hash = bytes32(); }, std::nullopt},
      {"a good proof, then an invalid block", [](WeightProof&) {}, 3u},
  };
  int address = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<ProofGivingPeer>();
    peer->chain = &blocks;
    peer->proof = *good;
    c.tamper(peer->proof);
    peer->bad_height = c.bad_height;
    const std::string host = "127.0.0." + std::to_string(address++);
    auto link = nodes.link(NodeType::FULL_NODE, peer, ProofGivingPeer::table(), 1, host);
    ASSERT_TRUE(link);
    const NewPeak announce{tip.header_hash(), tip.height(), tip.weight(), uint32(0),
                           tip.reward_chain_block.get_unfinished().get_hash()};
    link->send_message(make_msg(K::new_peak, announce));

    ASSERT_TRUE(nodes.run_syncing(1, [&] {
      return peer->proofs_asked == 1 && nodes.server(1).is_banned(host) && !node.sync_store().get_long_sync();
    }));
    EXPECT_FALSE(node.sync_store().get_sync_mode());
    EXPECT_FALSE(node.blockchain().get_peak());
    EXPECT_TRUE(nodes.run_until([&] { return node.server().get_connections(NodeType::FULL_NODE).empty(); }));
  }
}

}  // namespace
}  // namespace morv
