// An untrusted peer far ahead: the wallet takes its weight proof, and proves
// every state of a long chain against it, old blocks linked back to the
// proof's sub-epoch summaries.

#include <gtest/gtest.h>

#include <algorithm>

#include "full_node/node_chain.hpp"
#include "morv/full_node/weight_proof.hpp"
#include "support/log_capture.hpp"
#include "support/test_chain.hpp"
#include "wallet/node/sync_fixture.hpp"

namespace morv::wallet {
namespace {

using K = ProtocolMessageTypes;
using testing::StubChainData;
using testing::SyncFixture;

// The weight proofs' test chain on the test constants, long enough (eight
// summaries) that its oldest blocks lie more than 1000 heights below the
// proof's recent chain: their inclusion is shown through the summaries. Its
// farmer rewards pay the farmer key's first hardened puzzle hash.
struct LongChain {
  StubChainData data;
  WeightProof proof;
};

const LongChain& long_chain() {
  static const LongChain c = [] {
    simulator::BlockTools& bt = *morv::testing::shared_block_tools();
    std::vector<FullBlock> blocks = morv::testing::cached_test_chain(bt, {.num_blocks = 1700, .transactions = false});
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

bytes32 farmer_ph() { return puzzles::puzzle_hash_for_pk(master_sk_to_wallet_sk(farmer_key(), 0).get_g1()); }

TEST(LongSyncTest, AnUntrustedPeerFarAheadProvesEveryStateAgainstItsWeightProof) {
  const LongChain& chain = long_chain();
  const std::uint32_t tip = static_cast<std::uint32_t>(chain.data.blocks.size() - 1);
  const std::uint64_t expected = testing::paid_to(chain.data, {farmer_ph()});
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

// The first sub-epoch's coins are proved by linking their blocks up to the
// sub-epoch's end, whose last finished sub-slot must hash to the proof's
// summary; blocks within 32 heights of that end link up to the next
// sub-epoch's end instead. A peer that serves the first end block with its
// last sub-slot altered proves none of the coins of the blocks more than 32
// heights below it (and is not blamed), every other coin still.
TEST(LongSyncTest, OldBlocksLinkToTheEndOfTheirSubEpoch) {
  const LongChain& chain = long_chain();
  const std::uint32_t tip = static_cast<std::uint32_t>(chain.data.blocks.size() - 1);
  const std::uint32_t first_recent = chain.proof.recent_chain_data.front().height().value();
  ASSERT_GE(chain.proof.sub_epochs.size(), 3u);
  const std::uint32_t boundary = morv::testing::shared_block_tools()->constants().SUB_EPOCH_BLOCKS.value() +
                                 chain.proof.sub_epochs[1].num_blocks_overflow.value();
  // The first sub-epoch lies wholly in the summaries' reach.
  ASSERT_LT(boundary + 1000, first_recent);

  std::uint64_t linked_to_first_end = 0;
  std::uint64_t others = 0;
  for (const auto& [id, s] : chain.data.states_at(tip)) {
    if (s.coin.puzzle_hash != farmer_ph() || s.spent_height) continue;
    (s.created_height->value() + 32 < boundary ? linked_to_first_end : others) += s.coin.amount.value();
  }
  ASSERT_GT(linked_to_first_end, 0u);
  ASSERT_GT(others, 0u);

  for (const bool altered : {false, true}) {
    SCOPED_TRACE(altered ? "end block altered" : "honest");
    SyncFixture f(chain.data, false, true, farmer_key());
    f.stub.api().weight_proof = chain.proof;
    if (altered) {
      std::vector<EndOfSubSlotBundle>& slots = f.stub.api().data.headers.at(boundary).finished_sub_slots;
      ASSERT_FALSE(slots.empty());
      VDFInfo& vdf = slots.back().reward_chain.end_of_slot_vdf;
      vdf.number_of_iterations = uint64(vdf.number_of_iterations.value() + 1);
    }
    morv::testing::LogCapture logs(LogLevel::ERROR);
    f.run(f.sync.new_peak_wallet(f.stub.peak(), f.peer));
    EXPECT_EQ(f.sync.finished_sync_up_to(), tip);
    EXPECT_FALSE(f.peer->closed());
    EXPECT_EQ(f.balance(), altered ? others : linked_to_first_end + others);
    const bool mismatch = std::count(logs.messages().begin(), logs.messages().end(), "Failed validation 4") > 0;
    EXPECT_EQ(mismatch, altered);
  }
}

}  // namespace
}  // namespace morv::wallet
