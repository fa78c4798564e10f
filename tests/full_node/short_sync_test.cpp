// Full nodes on loopback TLS keeping up with one another: new blocks
// gossip as peaks, a node a few blocks behind backtracks, an empty node
// batch-syncs, and a restarted node catches up; a peer that answers a
// sync request with the wrong block is not taken for a holder of the
// target.
#include <gtest/gtest.h>

#include "full_node/loopback_nodes.hpp"
#include "morv/full_node/full_node_api.hpp"

namespace morv {
namespace {

using namespace std::chrono_literals;
using K = ProtocolMessageTypes;
using testing::node_test_chain;

TEST(ShortSyncTest, ThreeNodesGossipAndCatchUp) {
  const std::vector<FullBlock>& blocks = node_test_chain();
  const std::size_t n = blocks.size();
  ASSERT_GE(n, 12u);
  testing::LoopbackNodes nodes;
  nodes.start(0);
  nodes.start(1);
  nodes.add_blocks(0, blocks, 0, n - 6);
  nodes.add_blocks(1, blocks, 0, n - 2);
  auto at = [&](std::size_t node, std::size_t block) {
    return [&nodes, &blocks, node, block] { return nodes.peak_hash(node) == blocks[block].header_hash(); };
  };

  // Four blocks behind: the announcement on connecting is enough.
  ASSERT_TRUE(nodes.connect(0, 1));
  ASSERT_TRUE(nodes.run_until(at(0, n - 3)));

  // An empty node syncs the chain in batches.
  nodes.start(2);
  ASSERT_TRUE(nodes.connect(2, 1));
  ASSERT_TRUE(nodes.run_until(at(2, n - 3)));

  // A new block at one node reaches the others.
  nodes.add_blocks(1, blocks, n - 2, n - 1);
  ASSERT_TRUE(nodes.run_until(at(0, n - 2)));
  ASSERT_TRUE(nodes.run_until(at(2, n - 2)));

  // A node that was down catches up when it is back.
  nodes.stop(2);
  nodes.add_blocks(1, blocks, n - 1, n);
  ASSERT_TRUE(nodes.run_until(at(0, n - 1)));
  nodes.start(2);
  EXPECT_EQ(nodes.peak_hash(2), blocks[n - 2].header_hash());
  ASSERT_TRUE(nodes.connect(2, 0));
  ASSERT_TRUE(nodes.run_until(at(2, n - 1)));
  // Every short sync gives its mark back.
  EXPECT_TRUE(nodes.run_until([&] {
    const SyncStore& s = nodes.node(2).sync_store();
    return s.batch_syncing.empty() && s.backtrack_syncing.empty();
  }));
}

// A full node that answers every block request with a block of its choice.
class WrongBlockPeer final : public PeerApi {
 public:
  using Reply = async::Task<std::optional<Message>>;
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::request_block, &WrongBlockPeer::request_block>({.reply_types = {K::respond_block, K::reject_block}});
      t.add<K::new_peak, &WrongBlockPeer::ignore<NewPeak>>();
      t.add<K::respond_peers, &WrongBlockPeer::ignore<RespondPeers>>();
      t.add<K::request_peers, &WrongBlockPeer::ignore<RequestPeers>>();
      t.add<K::request_mempool_transactions, &WrongBlockPeer::ignore<RequestMempoolTransactions>>();
      t.add<K::new_signage_point_or_end_of_sub_slot, &WrongBlockPeer::ignore<NewSignagePointOrEndOfSubSlot>>();
      return t;
    }();
    return t;
  }
  Reply request_block(RequestBlock) {
    ++asked;
    co_return make_msg(K::respond_block, RespondBlock{answer});
  }
  template <class T>
  Reply ignore(T) {
    co_return std::nullopt;
  }
  FullBlock answer;
  int asked = 0;
};

TEST(ShortSyncTest, OnlyTheTargetBlockCountsAsHoldingTheTarget) {
  const std::vector<FullBlock>& blocks = node_test_chain();
  testing::LoopbackNodes nodes;
  nodes.start(0);
  nodes.start(1);  // the node under test; the pretend peer has node 0's certificates
  nodes.add_blocks(1, blocks, 0, 4);
  FullNode& node = nodes.node(1);
  const FullBlock& target = blocks.back();
  node.sync_store().set_sync_mode(true);
  node.sync_store().set_target_peak(PeerPeak{target.header_hash(), target.height(), target.weight()});

  auto peer = std::make_shared<WrongBlockPeer>();
  auto link = nodes.link(NodeType::FULL_NODE, peer, WrongBlockPeer::table(), 1);
  ASSERT_TRUE(link);
  const bytes32 peer_id = node.server().get_connections(NodeType::FULL_NODE).front()->peer_node_id();
  auto announce = [&](const FullBlock& peak) {
    const NewPeak message{peak.header_hash(), peak.height(), peak.weight(), uint32(0),
                          peak.reward_chain_block.get_unfinished().get_hash()};
    link->send_message(make_msg(K::new_peak, message));
  };
  auto holds_target = [&] {
    return node.sync_store().get_peers_that_have_peak({target.header_hash()}).contains(peer_id);
  };

  // Asked for the target, it sends another block of that height's chain.
  peer->answer = blocks[blocks.size() - 2];
  announce(blocks[blocks.size() - 3]);
  ASSERT_TRUE(nodes.run_until([&] { return peer->asked == 1; }));
  nodes.run_until([] { return false; }, 300ms);
  EXPECT_FALSE(holds_target());

  // With the target itself, it is a holder.
  peer->answer = target;
  announce(blocks[blocks.size() - 4]);
  ASSERT_TRUE(nodes.run_until(holds_target));
  node.sync_store().set_sync_mode(false);
}

}  // namespace
}  // namespace morv
