// An untrusted peer far ahead: the wallet takes its weight proof, and proves
// every state of a long chain against it, old blocks linked back to the
// proof's sub-epoch summaries.

#include <gtest/gtest.h>

#include "full_node/node_chain.hpp"
#include "morv/full_node/weight_proof.hpp"
#include "support/test_chain.hpp"
#include "wallet/node/sync_fixture.hpp"

namespace morv::wallet {
namespace {

using K = ProtocolMessageTypes;
using testing::StubChainData;
using testing::SyncFixture;

// The weight proofs' test chain (five summaries on the test constants): its
// farmer rewards pay the farmer key's first hardened puzzle hash.
struct LongChain {
  StubChainData data;
  WeightProof proof;
};

const LongChain& long_chain() {
  static const LongChain c = [] {
    simulator::BlockTools& bt = *morv::testing::shared_block_tools();
    std::vector<FullBlock> blocks = morv::testing::cached_test_chain(bt, {.num_blocks = 1000, .transactions = false});
    morv::testing::NodeChain node(bt.constants());
    std::vector<FullBlockPtr> pointers;
    for (const FullBlock& b : blocks) pointers.push_back(std::make_shared<const FullBlock>(b));
    node.add_all(pointers);
    WeightProofHandler handler(bt.constants(), node.chain(), {.workers = 4, .segment_pause = std::chrono::milliseconds(0)});
    std::shared_ptr<const WeightProof> proof = node.run(handler.get_proof_of_weight(blocks.back().header_hash()));
    if (!proof) throw std::runtime_error("no weight proof");
    return LongChain{StubChainData::from_blocks(std::move(blocks)), *proof};
  }();
  return c;
}

bls::PrivateKey farmer_key() { return morv::testing::shared_block_tools()->get_farmer_wallet_tool().private_key(); }

TEST(LongSyncTest, AnUntrustedPeerFarAheadProvesEveryStateAgainstItsWeightProof) {
  const LongChain& chain = long_chain();
  const std::uint32_t tip = static_cast<std::uint32_t>(chain.data.blocks.size() - 1);
  const bytes32 farmer_ph =
      puzzles::puzzle_hash_for_pk(master_sk_to_wallet_sk(farmer_key(), 0).get_g1());
  const std::uint64_t expected = testing::paid_to(chain.data, {farmer_ph});
  ASSERT_GT(expected, 0u);

  SyncFixture f(chain.data, false, true, farmer_key());
  // A proof that ends elsewhere than the announced peak is refused and
  // costs the peer its connection.
  WeightProof short_proof = chain.proof;
  short_proof.recent_chain_data.pop_back();
  f.stub.api().weight_proof = short_proof;
  f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
  EXPECT_TRUE(f.peer->closed());
  EXPECT_FALSE(f.sync.wallet_blockchain().synced_weight_proof());
  EXPECT_EQ(f.sync.finished_sync_up_to(), 0u);

  f.stub.api().weight_proof = chain.proof;
  f.connect();
  f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
  ASSERT_TRUE(f.sync.wallet_blockchain().synced_weight_proof());
  EXPECT_FALSE(f.peer->closed());
  EXPECT_EQ(f.sync.finished_sync_up_to(), tip);
  EXPECT_TRUE(f.sync.synced_peers.contains(f.peer->peer_node_id()));
  // Old blocks were linked through range fetches.
  EXPECT_GT(f.stub.api().count(K::request_block_headers), 0);
  EXPECT_EQ(f.balance(), expected);
}

}  // namespace
}  // namespace morv::wallet
