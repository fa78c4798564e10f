/*
 * Exercises the steps that turn a received weight proof into something comparable with the local
 * chain: summaries and start weights rebuilt from compact sub-epoch data, the fork point found
 * against local summaries, then segments and recent blocks examined. Accepted input is checked
 * against weights and heights worked out in the test itself. The segment and recent-chain tests
 * feed only malformed shapes and expect a plain refusal. Inputs are default-constructed values
 * with just a few fields set, so no VDF is proved here.
 */
#include "morv/consensus/weight_proof_validation.hpp"

#include <gtest/gtest.h>

namespace morv {
namespace {

const ConsensusConstants& C() { return test_constants(); }

// The overflow count doubles as the first byte of the reward chain hash, so entries with different
// counts also differ in hash. Difficulty and sub-slot iterations are set together or not at all.
SubEpochData data(std::uint8_t overflow, std::optional<std::uint64_t> difficulty = std::nullopt) {
  SubEpochData d{};
  d.reward_chain_hash = bytes32(std::array<std::uint8_t, 32>{overflow});
  d.num_blocks_overflow = uint8(overflow);
  if (difficulty) {
    d.new_difficulty = uint64(*difficulty);
    d.new_sub_slot_iters = uint64(2048);
  }
  return d;
}

// Sub-epoch i runs SUB_EPOCH_BLOCKS blocks plus the overflow blocks counted
// by summary i + 1, minus those counted by summary i (none for the first).
TEST(WeightProofSummaries, StartWeightsFollowBlocksAndDifficulty) {
  const std::uint64_t d = C().DIFFICULTY_STARTING.value();
  const std::uint64_t blocks = C().SUB_EPOCH_BLOCKS.value();
  const std::vector<SubEpochData> in{data(0), data(3, 5000), data(5), data(2)};
  const std::optional<MappedSubEpochSummaries> m = map_sub_epoch_summaries(C(), in);
  ASSERT_TRUE(m);
  // The 5000 carried by entry 1 takes effect from sub-epoch 2: sub-epoch 1 still adds d * (blocks
  // + 2), sub-epoch 2 adds 5000 * (blocks - 3). Each start weight also includes one block at the
  // difficulty then in force, hence w1 + d but w2 + 5000. The total stops at w3, because the last
  // entry has no successor to close its sub-epoch.
  const std::uint64_t w1 = d * (blocks + 3);
  const std::uint64_t w2 = w1 + d * (blocks + 5 - 3);
  const std::uint64_t w3 = w2 + 5000 * (blocks + 2 - 5);
  const std::vector<uint128> want{uint128(d), uint128(w1 + d), uint128(w2 + 5000), uint128(w3 + 5000)};
  EXPECT_EQ(m->summaries.start_weights, want);
  EXPECT_EQ(m->total_weight, uint128(w3));
  ASSERT_EQ(m->summaries.summaries.size(), 4u);
  EXPECT_EQ(m->summaries.summaries[0].prev_subepoch_summary_hash, C().GENESIS_CHALLENGE);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(m->summaries.summaries[i].prev_subepoch_summary_hash, m->summaries.summaries[i - 1].get_hash());
    EXPECT_EQ(m->summaries.summaries[i].num_blocks_overflow, in[i].num_blocks_overflow);
  }
  EXPECT_EQ(m->summaries.summaries[1].new_difficulty, uint64(5000));

  // More overflow blocks counted by a summary than a sub-epoch has blocks:
  // a negative weight, refused.
  const std::vector<SubEpochData> negative{data(0), data(255), data(0)};
  // Sub-epoch 0 gains 255 blocks and sub-epoch 1 loses them, so the sum over both would still be
  // positive. The refusal therefore has to come from looking at the single sub-epoch.
  EXPECT_FALSE(map_sub_epoch_summaries(C(), negative));
}

TEST(WeightProofSummaries, ForkPointIsTwoSummariesBeforeTheLastAgreement) {
  std::vector<std::pair<uint32, SubEpochSummary>> local;
  std::vector<SubEpochSummary> ours;
  for (std::uint32_t i = 0; i < 8; ++i) {
    SubEpochSummary s{};
    s.reward_chain_hash = bytes32(std::array<std::uint8_t, 32>{static_cast<std::uint8_t>(i + 1)});
    local.emplace_back(uint32(100 * (i + 1)), s);
    ours.push_back(s);
  }
  // Copies the first `count` local summaries and changes the overflow count from index `agree` on,
  // which is enough to make them unequal. `count` must not exceed the 8 local summaries.
  const auto received = [&](std::size_t count, std::size_t agree) {
    std::vector<SubEpochSummary> out(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = agree; i < count; ++i) out[i].num_blocks_overflow = uint8(9);
    return out;
  };
  struct Case {
    std::size_t count, agree;  // received summaries; the first `agree` equal the local ones
    WeightProofForkPoint want;
  };
  // With the last agreement at index 5, the height is that of summary 3, 100 * (3 + 1) = 400. An
  // agreement at index 2 or lower gives height 0 and index 0, not the 100 of summary 0.
  const Case cases[] = {
      {8, 3, {uint32(0), 0}},    // agreement up to index 2
      {8, 6, {uint32(400), 5}},  // up to index 5: the height of summary 3
      {8, 8, {uint32(500), 6}},  // all: the proof's last one is not compared
      {5, 5, {uint32(200), 3}},  // a shorter proof
      {8, 0, {uint32(0), 0}},
      {0, 0, {uint32(0), 0}},
  };
  for (const Case& c : cases) {
    const std::vector<SubEpochSummary> r = received(c.count, c.agree);
    EXPECT_EQ(get_fork_point(local, r), c.want) << c.count << " " << c.agree;
  }
}

// An entry that ends a sub-slot carries the challenge-chain slot end; block() leaves those fields
// unset and fills the infusion point info instead.
SubSlotData end_of_slot() {
  SubSlotData d;
  d.cc_slot_end = VDFProof{};
  d.cc_slot_end_info = VDFInfo{};
  return d;
}
SubSlotData block(std::uint8_t sp_index) {
  SubSlotData d;
  d.signage_point_index = uint8(sp_index);
  d.cc_ip_vdf_info = VDFInfo{};
  d.total_iters = uint128(100);
  return d;
}

// Segments shaped as no prover builds them are refused, not followed out of
// bounds.
TEST(WeightProofSegments, MalformedSegmentsAreRefused) {
  std::vector<SubEpochSummary> summaries(3);
  summaries[0].reward_chain_hash = C().GENESIS_CHALLENGE;
  // Fills in the reward-chain slot end for every segment, so the case that lacks it has to build
  // its segment by hand.
  const auto segment = [](std::uint32_t n, std::vector<SubSlotData> slots) {
    return SubEpochChallengeSegment{uint32(n), std::move(slots), VDFInfo{}};
  };
  const std::uint8_t overflow_index = static_cast<std::uint8_t>(C().NUM_SPS_SUB_SLOT.value() - 1);
  struct Case {
    const char* name;
    std::vector<SubEpochChallengeSegment> segments;
  };
  const Case cases[] = {
      {"sub-epoch beyond the summaries", {segment(3, {end_of_slot(), block(1)})}},
      {"first segment without entries", {segment(1, {})}},
      {"first segment of ends of slot only", {segment(1, {end_of_slot(), end_of_slot()})}},
      {"first segment starting with a block", {segment(1, {block(1), end_of_slot()})}},
      {"a sub-slot that is not the summary's", {segment(1, {end_of_slot(), block(overflow_index)})}},
      {"signage point index out of range", {segment(1, {end_of_slot(), block(200)})}},
      {"no reward-chain end of slot", {SubEpochChallengeSegment{uint32(1), {end_of_slot(), block(1)}, std::nullopt}}},
      {"sampled segment of sub-epoch 0 without a challenge block", {segment(0, {block(1)})}},
  };
  for (const Case& c : cases) {
    // A fresh generator with the same seed for each case keeps one case's draws from influencing
    // the next.
    WeightProofRng rng(bytes32{});
    EXPECT_FALSE(validate_sub_epoch_segments(C(), rng, c.segments, summaries, 0)) << c.name;
  }

  // New sub-slot iterations without a new difficulty: no difficulty to use.
  summaries[0].new_sub_slot_iters = uint64(2048);
  WeightProofRng rng(bytes32{});
  const std::vector<SubEpochChallengeSegment> later{segment(1, {end_of_slot(), block(1)})};
  EXPECT_FALSE(validate_sub_epoch_segments(C(), rng, later, summaries, 0));
}

TEST(WeightProofRecentChain, ChainsThatCannotBeFollowedAreRefused) {
  // Two summaries are the limit that the three summary-bearing blocks of `too_many` exceed.
  const std::vector<SubEpochSummary> summaries(2);
  EndOfSubSlotBundle with_summary{};
  with_summary.challenge_chain.subepoch_summary_hash = bytes32();
  struct Case {
    const char* name;
    std::vector<HeaderBlock> chain;
  };
  std::vector<HeaderBlock> first_finishes(2);
  first_finishes[0].finished_sub_slots.push_back(EndOfSubSlotBundle{});
  std::vector<HeaderBlock> too_many(3);
  for (HeaderBlock& b : too_many) b.finished_sub_slots.push_back(with_summary);
  const Case cases[] = {
      {"empty", {}},
      {"first block finishes a sub-slot", first_finishes},
      {"more committed summaries than the proof's", too_many},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(validate_recent_blocks(C(), c.chain, summaries, async::system_clock())) << c.name;
  }
}

}  // namespace
}  // namespace morv
