// Weight proofs on chains of the block tools that cross several
// sub-epochs: a proof made by one node validates at another, where that
// node's chain forks from the proof's, and tampered proofs are refused.

#include "morv/full_node/weight_proof.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "full_node/node_chain.hpp"
#include "morv/async/spawn.hpp"
#include "morv/consensus/async/weight_proof_validator.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

using testing::NodeChain;

// Five summaries on the test constants (a sub-epoch is 170 blocks) and
// difficulty changes at the epoch boundaries.
constexpr std::size_t kChainBlocks = 1000;

std::vector<FullBlockPtr> pointers(const std::vector<FullBlock>& blocks, std::size_t from = 0,
                                   std::size_t to = SIZE_MAX) {
  std::vector<FullBlockPtr> out;
  for (std::size_t i = from; i < std::min(to, blocks.size()); ++i) {
    out.push_back(std::make_shared<const FullBlock>(blocks[i]));
  }
  return out;
}

void add_blocks(NodeChain& node, const std::vector<FullBlockPtr>& blocks) {
  for (const AddBlockOutcome& o : node.add_all(blocks)) {
    ASSERT_TRUE(o.result == AddBlockResult::NEW_PEAK || o.result == AddBlockResult::ADDED_AS_ORPHAN)
        << (o.error ? err_name(*o.error) : "");
  }
}

WeightProofHandlerOptions quick() { return {.workers = 4, .segment_pause = std::chrono::milliseconds(0)}; }

class WeightProofTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    simulator::BlockTools& bt = *testing::shared_block_tools();
    blocks_ = new std::vector<FullBlock>(
        testing::cached_test_chain(bt, {.num_blocks = kChainBlocks, .transactions = false}));
    prover_ = new NodeChain(bt.constants());
    add_blocks(*prover_, pointers(*blocks_));
    WeightProofHandler handler(bt.constants(), prover_->chain(), quick());
    proof_ = new std::shared_ptr<const WeightProof>(
        prover_->run(handler.get_proof_of_weight(blocks_->back().header_hash())));
  }
  static void TearDownTestSuite() {
    delete proof_;
    delete prover_;
    delete blocks_;
  }

  static const ConsensusConstants& constants() { return testing::shared_block_tools()->constants(); }
  static const WeightProof& proof() { return **proof_; }

  // The proof checked by a node holding `blocks` (none: an empty chain).
  static WeightProofHandler::Validation validate_at(std::shared_ptr<const WeightProof> proof,
                                                    const std::vector<FullBlockPtr>& blocks = {}) {
    NodeChain node(constants());
    if (!blocks.empty()) add_blocks(node, blocks);
    WeightProofHandler handler(constants(), node.chain(), quick());
    return node.run(handler.validate_weight_proof(std::move(proof)));
  }

  static std::vector<FullBlock>* blocks_;
  static NodeChain* prover_;
  static std::shared_ptr<const WeightProof>* proof_;
};

std::vector<FullBlock>* WeightProofTest::blocks_ = nullptr;
NodeChain* WeightProofTest::prover_ = nullptr;
std::shared_ptr<const WeightProof>* WeightProofTest::proof_ = nullptr;

TEST_F(WeightProofTest, ProofMadeByOneNodeValidatesAtAnother) {
  ASSERT_TRUE(*proof_);
  const std::vector<uint32> ses_heights = prover_->chain().get_ses_heights();
  ASSERT_GE(ses_heights.size(), 4u);
  EXPECT_EQ(proof().sub_epochs.size(), ses_heights.size());
  EXPECT_FALSE(proof().sub_epoch_segments.empty());
  // The recent chain runs from the block before the second newest summary
  // block to the tip.
  EXPECT_EQ(proof().recent_chain_data.front().height().value(), ses_heights[ses_heights.size() - 2].value() - 1);
  EXPECT_EQ(proof().recent_chain_data.back().header_hash(), blocks_->back().header_hash());

  // As a peer receives it: encoded and decoded.
  auto received = std::make_shared<const WeightProof>(WeightProof::from_bytes(proof().to_bytes()));
  const WeightProofHandler::Validation v = validate_at(received);
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.fork_height, 0u);
  ASSERT_EQ(v.summaries.size(), ses_heights.size());
  for (std::size_t i = 0; i < ses_heights.size(); ++i) {
    EXPECT_EQ(v.summaries[i], prover_->chain().get_ses(ses_heights[i])) << i;
  }
}

// The checks as the wallet's light chain calls them: summaries first, then
// the rest on a pool of its own.
async::Task<WeightProofValidation> validate_on_pool(std::shared_ptr<const WeightProof> proof,
                                                    SubEpochSummaries summaries) {
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  ValidationExecutor pool(ex, 2);
  const ConsensusConstants& constants = testing::shared_block_tools()->constants();
  WeightProofValidation v =
      co_await validate_weight_proof_inner(std::make_shared<const ConsensusConstants>(constants), pool,
                                           std::stop_source{}, std::move(proof), std::move(summaries), false, 0,
                                           async::system_clock());
  co_return v;
}

TEST_F(WeightProofTest, TheRecentChainYieldsTheChainsRecords) {
  NodeChain node(constants());
  std::optional<SubEpochSummaries> summaries = validate_sub_epoch_summaries(constants(), proof());
  ASSERT_TRUE(summaries);
  const WeightProofValidation v = node.run(validate_on_pool(*proof_, std::move(*summaries)));
  ASSERT_TRUE(v.valid);
  ASSERT_EQ(v.records.size(), proof().recent_chain_data.size());
  // From the first block after both challenges are known, the records are
  // the chain's own.
  for (std::size_t i = v.records.size() - 100; i < v.records.size(); ++i) {
    const BlockRecord& want = prover_->chain().block_record(v.records[i].header_hash);
    EXPECT_EQ(v.records[i].weight, want.weight);
    EXPECT_EQ(v.records[i].required_iters, want.required_iters) << v.records[i].height;
    EXPECT_EQ(v.records[i].deficit, want.deficit) << v.records[i].height;
    EXPECT_EQ(v.records[i].sub_slot_iters, want.sub_slot_iters);
  }
}

// Workers stop with failure once the validation no longer wants them.
TEST_F(WeightProofTest, StoppedWorkersAnswerInvalid) {
  const std::optional<SubEpochSummaries> summaries = validate_sub_epoch_summaries(constants(), proof());
  ASSERT_TRUE(summaries);
  // The checks that the segment check leaves to the workers.
  const std::vector<SubEpochSummary>& ses = summaries->summaries;
  WeightProofRng rng(ses[ses.size() - 2].get_hash());
  ASSERT_TRUE(validate_sub_epoch_sampling(rng, summaries->start_weights, proof()));
  const std::optional<std::vector<VdfCheck>> checks =
      validate_sub_epoch_segments(constants(), rng, proof().sub_epoch_segments, ses, 0);
  ASSERT_TRUE(checks && checks->size() > 1);
  EXPECT_TRUE(validate_vdf_batch(constants(), *checks));
  std::stop_source running;
  EXPECT_TRUE(validate_recent_blocks(constants(), proof().recent_chain_data, summaries->summaries,
                                     async::system_clock(), running.get_token()));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(validate_recent_blocks(constants(), proof().recent_chain_data, summaries->summaries,
                                      async::system_clock(), stopped.get_token()));
  EXPECT_FALSE(validate_vdf_batch(constants(), *checks, stopped.get_token()));
}

TEST_F(WeightProofTest, TipsBelowTheRecentBlocksGiveNoProof) {
  WeightProofHandler handler(constants(), prover_->chain(), quick());
  const std::uint32_t recent = constants().WEIGHT_PROOF_RECENT_BLOCKS.value();
  EXPECT_FALSE(prover_->run(handler.get_proof_of_weight(blocks_->at(recent - 1).header_hash())));
  EXPECT_FALSE(prover_->run(handler.get_proof_of_weight(bytes32())));  // unknown
  const std::shared_ptr<const WeightProof> at = prover_->run(handler.get_proof_of_weight(blocks_->at(recent).header_hash()));
  ASSERT_TRUE(at);
  EXPECT_TRUE(validate_at(at).valid);
}

TEST_F(WeightProofTest, ConcurrentRequestsShareOneProof) {
  WeightProofHandler handler(constants(), prover_->chain(), quick());
  const bytes32 tip = blocks_->back().header_hash();
  std::shared_ptr<const WeightProof> first, second;
  auto both = [](WeightProofHandler* h, bytes32 tip, std::shared_ptr<const WeightProof>* a,
                 std::shared_ptr<const WeightProof>* b) -> async::Task<void> {
    const async::Executor ex = co_await boost::asio::this_coro::executor;
    async::TaskHandle other = async::spawn_logged(ex, "second request", [](WeightProofHandler* h, bytes32 tip,
                                                                         std::shared_ptr<const WeightProof>* b) -> async::Task<void> {
      *b = co_await h->get_proof_of_weight(tip);
    }(h, tip, b));
    *a = co_await h->get_proof_of_weight(tip);
    co_await other.wait();
  };
  prover_->run(both(&handler, tip, &first, &second));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*first, proof());
}

TEST_F(WeightProofTest, PreparedSegmentsAreStoredAndUsed) {
  NodeChain node(constants());
  add_blocks(node, pointers(*blocks_));
  WeightProofHandler handler(constants(), node.chain(), quick());
  const std::vector<uint32> heights = node.chain().get_ses_heights();
  // As after a summary block is added: the sub-epoch before the newest
  // summary.
  node.run(handler.create_prev_sub_epoch_segments());
  const bytes32 prev = *node.chain().height_to_hash(heights[heights.size() - 2]);
  const auto prev_segments = node.run(node.chain().get_sub_epoch_challenge_segments(prev));
  ASSERT_TRUE(prev_segments);
  EXPECT_EQ(prev_segments->front().sub_epoch_n, uint32(static_cast<std::uint32_t>(heights.size() - 2)));

  node.run(handler.create_sub_epoch_segments());
  for (const uint32& h : heights) {
    const bytes32 hash = *node.chain().height_to_hash(h);
    const auto stored = node.run(node.chain().get_sub_epoch_challenge_segments(hash));
    // The newest sub-epoch's last segment may need blocks past the peak.
    if (h == heights.back()) continue;
    ASSERT_TRUE(stored) << "sub-epoch at " << h;
    EXPECT_FALSE(stored->empty());
  }
  // The proof from stored segments is the one made from blocks.
  EXPECT_EQ(*node.run(handler.get_proof_of_weight(blocks_->back().header_hash())), proof());
}

TEST_F(WeightProofTest, ForkPointWithTheLocalChain) {
  const std::vector<uint32> heights = prover_->chain().get_ses_heights();
  ASSERT_EQ(heights.size(), 5u);
  // A lighter local chain, a prefix of the proof's: it agrees on its
  // summaries, but on too few of them to skip any sub-epoch.
  const WeightProofHandler::Validation lighter = validate_at(*proof_, pointers(*blocks_, 0, 600));
  EXPECT_TRUE(lighter.valid);
  EXPECT_EQ(lighter.fork_height, 0u);

  // A local chain with every summary of the proof: they agree up to index 3
  // (the proof's last is not compared), so the fork lies at summary 1 and
  // the segments of the first three sub-epochs are checked only for their
  // reward-chain hashes.
  const WeightProofHandler::Validation same = validate_at(*proof_, pointers(*blocks_, 0, heights.back().value() + 1));
  EXPECT_TRUE(same.valid);
  EXPECT_EQ(same.fork_height, heights[1]);

  // A heavier local chain than a proof of its first 800 blocks: that proof
  // has four summaries, too few to agree beyond index 2.
  WeightProofHandler handler(constants(), prover_->chain(), quick());
  const std::shared_ptr<const WeightProof> shorter =
      prover_->run(handler.get_proof_of_weight(blocks_->at(800).header_hash()));
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->sub_epochs.size(), 4u);
  const std::optional<SubEpochSummaries> summaries = validate_sub_epoch_summaries(constants(), *shorter);
  ASSERT_TRUE(summaries);
  EXPECT_EQ(handler.get_fork_point(summaries->summaries), (WeightProofForkPoint{uint32(0), 0}));
}

// One field changed per case; each proof is refused, never a crash.
TEST_F(WeightProofTest, TamperedProofsAreRefused) {
  using Mutation = std::function<void(WeightProof&)>;
  const auto drawn_segments = [](WeightProof& p, const std::function<void(SubEpochChallengeSegment&)>& f) {
    for (SubEpochChallengeSegment& s : p.sub_epoch_segments) f(s);
  };
  const auto challenge_entries = [&](WeightProof& p, const std::function<void(SubSlotData&)>& f) {
    drawn_segments(p, [&](SubEpochChallengeSegment& s) {
      for (SubSlotData& d : s.sub_slots) {
        if (d.is_challenge()) f(d);
      }
    });
  };
  struct Case {
    const char* name;
    Mutation mutate;
  };
  const Case cases[] = {
      {"no sub-epoch data", [](WeightProof& p) { p.sub_epochs.clear(); }},
      {"a summary's reward-chain hash", [](WeightProof& p) { p.sub_epochs[1].reward_chain_hash = bytes32(); }},
      {"a summary's overflow count",
       [](WeightProof& p) { p.sub_epochs[2].num_blocks_overflow = uint8(p.sub_epochs[2].num_blocks_overflow.value() + 1); }},
      {"the last summary's new difficulty",
       [](WeightProof& p) { p.sub_epochs.back().new_difficulty = uint64(12345); }},
      {"a sampled sub-epoch's segments dropped",
       [](WeightProof& p) {
         // A sub-epoch that the verifier's sampling selects (the newest one
         // never is: its segments are the prover's extra).
         const std::optional<SubEpochSummaries> s = validate_sub_epoch_summaries(constants(), p);
         const std::vector<SubEpochSummary>& ses = s.value().summaries;
         WeightProofRng rng(ses[ses.size() - 2].get_hash());
         const SamplingWeights w = get_weights_for_sampling(rng, p.recent_chain_data.back().weight(), p.recent_chain_data);
         std::size_t n = 0;
         while (!sample_sub_epoch(s->start_weights.at(n), s->start_weights.at(n + 1), w.weights)) ++n;
         std::erase_if(p.sub_epoch_segments,
                       [&](const SubEpochChallengeSegment& seg) { return seg.sub_epoch_n.value() == n; });
       }},
      {"no segments", [](WeightProof& p) { p.sub_epoch_segments.clear(); }},
      {"a segment beyond the summaries",
       [](WeightProof& p) { p.sub_epoch_segments.back().sub_epoch_n = uint32(1000); }},
      {"segments emptied",
       [&](WeightProof& p) { drawn_segments(p, [](SubEpochChallengeSegment& s) { s.sub_slots.clear(); }); }},
      {"segments cut after their first entry",
       [&](WeightProof& p) { drawn_segments(p, [](SubEpochChallengeSegment& s) { s.sub_slots.resize(1); }); }},
      {"the reward-chain end of slot",
       [&](WeightProof& p) {
         drawn_segments(p, [](SubEpochChallengeSegment& s) {
           if (s.rc_slot_end_info) s.rc_slot_end_info->number_of_iterations = uint64(1);
         });
       }},
      {"a challenge block's proof of space",
       [&](WeightProof& p) { challenge_entries(p, [](SubSlotData& d) { d.proof_of_space->proof.at(0) ^= 1; }); }},
      {"a challenge block's infusion-point VDF",
       [&](WeightProof& p) {
         challenge_entries(p, [](SubSlotData& d) { d.cc_ip_vdf_info->output.data = bytes100(); });
       }},
      {"the infusion-point proofs of the blocks after the challenge blocks",
       [&](WeightProof& p) {
         drawn_segments(p, [](SubEpochChallengeSegment& s) {
           for (SubSlotData& d : s.sub_slots) {
             if (!d.is_challenge() && d.cc_infusion_point) d.cc_infusion_point->witness.at(0) ^= 1;
           }
         });
       }},
      {"a challenge block's total iterations",
       [&](WeightProof& p) { challenge_entries(p, [](SubSlotData& d) { d.total_iters = uint128(1); }); }},
      {"a challenge block's signage point index removed",
       [&](WeightProof& p) { challenge_entries(p, [](SubSlotData& d) { d.signage_point_index.reset(); }); }},
      {"a recent block's weight",
       [](WeightProof& p) {
         auto& w = p.recent_chain_data[p.recent_chain_data.size() - 10].reward_chain_block.weight;
         w = uint128(w.value() + 1);
       }},
      {"a recent block's proof of space",
       [](WeightProof& p) { p.recent_chain_data[5].reward_chain_block.proof_of_space.proof.at(0) ^= 1; }},
      {"a late recent block's infusion-point VDF",
       [](WeightProof& p) { p.recent_chain_data.back().challenge_chain_ip_proof.witness.at(0) ^= 1; }},
      {"the recent chain reversed",
       [](WeightProof& p) { std::reverse(p.recent_chain_data.begin(), p.recent_chain_data.end()); }},
      {"the recent chain cut to its tip",
       [](WeightProof& p) { p.recent_chain_data.erase(p.recent_chain_data.begin(), p.recent_chain_data.end() - 1); }},
      {"no recent chain", [](WeightProof& p) { p.recent_chain_data.clear(); }},
  };
  for (const Case& c : cases) {
    auto tampered = std::make_shared<WeightProof>(proof());
    c.mutate(*tampered);
    ASSERT_NE(*tampered, proof()) << c.name;
    EXPECT_FALSE(validate_at(tampered).valid) << c.name;
  }
}

// Encodings damaged at random either fail to decode (ValueError) or give a
// proof that is refused; nothing crashes or runs away with memory.
TEST_F(WeightProofTest, DamagedEncodingsNeverCrash) {
  const Bytes good = proof().to_bytes();
  std::mt19937 gen(28);
  int decoded = 0;
  for (int round = 0; round < 20; ++round) {
    Bytes bad = good;
    for (int flips = 0; flips < 3; ++flips) bad[gen() % bad.size()] ^= static_cast<std::uint8_t>(1u << (gen() % 8));
    std::shared_ptr<const WeightProof> p;
    try {
      p = std::make_shared<const WeightProof>(WeightProof::from_bytes(bad));
    } catch (const ValueError&) {
      continue;
    }
    ++decoded;
    // A flip in a witness or a filter may leave the proof valid; only the
    // absence of a crash counts here.
    validate_at(p);
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace morv
