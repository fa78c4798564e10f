// The full node as a farmer meets it, on loopback TLS: a signage point
// reaches the farmer, the farmer declares a proof of space, the node builds
// the block and asks for the foliage signatures, and the signed block is
// kept and, infused (after the block it follows, which came late), becomes
// the peak. The farmer here is a pretend one that
// signs with the block tools' keys.
#include <gtest/gtest.h>

#include "full_node/loopback_nodes.hpp"
#include "morv/full_node/full_node_api.hpp"
#include "morv/full_node/full_node_store.hpp"

namespace morv {
namespace {

using K = ProtocolMessageTypes;
using testing::node_test_chain;

class PretendFarmer final : public PeerApi {
 public:
  using Reply = async::Task<std::optional<Message>>;
  static const ApiTable& table() {
    static const ApiTable t = [] {
      ApiTable t;
      t.add<K::new_signage_point, &PretendFarmer::new_signage_point>();
      t.add<K::request_signed_values, &PretendFarmer::request_signed_values>({.reply_types = {K::signed_values}});
      return t;
    }();
    return t;
  }
  Reply new_signage_point(NewSignagePoint m) {
    signage_points.push_back(m);
    co_return std::nullopt;
  }
  // Signs the foliage with the plot's key (or with a wrong message when
  // `sign_wrongly`).
  Reply request_signed_values(RequestSignedValues m) {
    requests.push_back(m);
    auto& bt = *testing::shared_block_tools();
    const bytes32 message = sign_wrongly ? bytes32() : m.foliage_block_data_hash;
    SignedValues answer{m.quality_string, bt.get_plot_signature(message, plot_key),
                        bt.get_plot_signature(m.foliage_transaction_block_hash, plot_key)};
    co_return make_msg(K::signed_values, answer);
  }

  bls::G1Element plot_key;
  bool sign_wrongly = false;
  std::vector<NewSignagePoint> signage_points;
  std::vector<RequestSignedValues> requests;
};

class FarmerApiTest : public ::testing::Test {
 protected:
  // The farmer will make block `next` again: a block at a signage point
  // above 0 without finished sub-slots, whose signage point came after block
  // next - 2 and before block next - 1 was infused. The node holds the
  // chain up to next - 2.
  void SetUp() override {
    blocks = node_test_chain();
    next = blocks.size() - 1;
    const auto fits = [&](std::size_t i) {
      const RewardChainBlock& rc = blocks[i].reward_chain_block;
      return blocks[i].finished_sub_slots.empty() && rc.signage_point_index.value() > 0 &&
             rc.reward_chain_sp_vdf->challenge == blocks[i - 2].reward_chain_block.get_hash();
    };
    while (next > 2 && !fits(next)) --next;
    ASSERT_GT(next, 2U);
    nodes.start(0);
    nodes.add_blocks(0, blocks, 0, next - 1);
    farmer = std::make_shared<PretendFarmer>();
    farmer->plot_key = target().reward_chain_block.proof_of_space.plot_public_key;
    link = nodes.link(NodeType::FARMER, farmer, PretendFarmer::table());
    ASSERT_TRUE(link);
  }

  const FullBlock& target() const { return blocks[next]; }

  // The target's signage point, as a timelord would give it.
  void give_signage_point() {
    const FullBlock& b = target();
    link->send_message(make_msg(K::respond_signage_point,
                                RespondSignagePoint{b.reward_chain_block.signage_point_index,
                                                    *b.reward_chain_block.challenge_chain_sp_vdf,
                                                    *b.challenge_chain_sp_proof,
                                                    *b.reward_chain_block.reward_chain_sp_vdf,
                                                    *b.reward_chain_sp_proof}));
    ASSERT_TRUE(nodes.run_until([&] { return !farmer->signage_points.empty(); }));
  }

  // What the farmer says for the target's proof of space.
  DeclareProofOfSpace declaration() const {
    const FullBlock& b = target();
    const RewardChainBlock& rc = b.reward_chain_block;
    return DeclareProofOfSpace{rc.pos_ss_cc_challenge_hash,
                               rc.challenge_chain_sp_vdf->output.get_hash(),
                               rc.signage_point_index,
                               rc.reward_chain_sp_vdf->output.get_hash(),
                               rc.proof_of_space,
                               rc.challenge_chain_sp_signature,
                               rc.reward_chain_sp_signature,
                               b.foliage.foliage_block_data.farmer_reward_puzzle_hash,
                               b.foliage.foliage_block_data.pool_target,
                               b.foliage.foliage_block_data.pool_signature};
  }

  std::shared_ptr<const UnfinishedBlock> kept_block() {
    return nodes.node(0).full_node_store().get_unfinished_block(target().reward_chain_block.get_unfinished().get_hash());
  }

  std::vector<FullBlock> blocks;
  std::size_t next = 0;
  testing::LoopbackNodes nodes;
  std::shared_ptr<PretendFarmer> farmer;
  std::shared_ptr<WSMorvConnection> link;
};

TEST_F(FarmerApiTest, ADeclaredProofBecomesASignedUnfinishedBlockAndThenThePeak) {
  give_signage_point();
  const NewSignagePoint& sp = farmer->signage_points.back();
  EXPECT_EQ(sp.challenge_chain_sp, declaration().challenge_chain_sp);
  EXPECT_EQ(sp.reward_chain_sp, declaration().reward_chain_sp);

  link->send_message(make_msg(K::declare_proof_of_space, declaration()));
  ASSERT_TRUE(nodes.run_until([&] { return kept_block() != nullptr; }));
  ASSERT_EQ(farmer->requests.size(), 1U);
  const auto block = kept_block();
  // The same proof at the same signage point: the reward chain is the
  // original block's, the foliage the node's own, signed by the farmer.
  EXPECT_EQ(block->reward_chain_block, target().reward_chain_block.get_unfinished());
  EXPECT_EQ(block->foliage.foliage_block_data.get_hash(), farmer->requests[0].foliage_block_data_hash);

  // The timelord's infusion of the original block comes before block
  // next - 1, the one it follows: it waits for it, then finishes ours.
  const FullBlock& b = target();
  link->send_message(make_msg(
      K::new_infusion_point_vdf,
      NewInfusionPointVDF{block->partial_hash(), b.reward_chain_block.challenge_chain_ip_vdf,
                          b.challenge_chain_ip_proof, b.reward_chain_block.reward_chain_ip_vdf, b.reward_chain_ip_proof,
                          b.reward_chain_block.infused_challenge_chain_ip_vdf, b.infused_challenge_chain_ip_proof}));
  const auto peak_height = [&] { return nodes.node(0).blockchain().get_peak()->height.value(); };
  ASSERT_TRUE(nodes.run_until([&] {
    return nodes.node(0).full_node_store().get_future_ip(b.reward_chain_block.reward_chain_ip_vdf.challenge).size() == 1;
  }));
  EXPECT_EQ(peak_height(), next - 2);
  nodes.add_blocks(0, blocks, next - 1, next);
  ASSERT_TRUE(nodes.run_until([&] { return peak_height() == next; }));
  const FullBlockPtr peak = nodes.run(nodes.node(0).blockchain().get_full_peak());
  EXPECT_EQ(peak->reward_chain_block, b.reward_chain_block);
  EXPECT_EQ(peak->foliage.foliage_block_data, block->foliage.foliage_block_data);
  EXPECT_EQ(peak->prev_header_hash(), blocks[next - 1].header_hash());
  EXPECT_EQ(peak->is_transaction_block(), b.is_transaction_block());
}

TEST_F(FarmerApiTest, NothingIsBuiltOrKeptWithoutItsSignagePointOrAValidSignature) {
  // No signage point yet: the farmer is not asked to sign. An unknown
  // quality string: nothing happens.
  link->send_message(make_msg(K::declare_proof_of_space, declaration()));
  link->send_message(make_msg(K::signed_values, SignedValues{bytes32(), {}, {}}));
  nodes.run_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(farmer->requests.empty());
  give_signage_point();

  // A signature over the wrong message: asked, but nothing kept.
  farmer->sign_wrongly = true;
  link->send_message(make_msg(K::declare_proof_of_space, declaration()));
  ASSERT_TRUE(nodes.run_until([&] { return !farmer->requests.empty(); }));
  nodes.run_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(kept_block(), nullptr);

  // A declaration for another challenge than the signage point's.
  DeclareProofOfSpace other = declaration();
  other.challenge_hash = bytes32();
  farmer->sign_wrongly = false;
  link->send_message(make_msg(K::declare_proof_of_space, other));
  nodes.run_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(farmer->requests.size(), 1U);
  EXPECT_EQ(kept_block(), nullptr);
}

}  // namespace
}  // namespace morv
