// LastState and iters_from_block over real blocks of a generated chain and
// hand-made ends of sub-slot.
#include "morv/timelord/timelord_state.hpp"

#include <gtest/gtest.h>

#include "morv/consensus/pot_iterations.hpp"
#include "morv/timelord/iters_from_block.hpp"
#include "morv/util/errors.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv::timelord {
namespace {

const ConsensusConstants& constants() { return testing::shared_block_tools()->constants(); }

// The first blocks of a chain: one epoch, so starting difficulty and
// sub-slot iterations throughout.
const std::vector<FullBlock>& chain() {
  // Generated once and shared by the tests, which copy a block before they alter it. Heights start
  // at 0, so chain()[3] is the block of height 3.
  static const std::vector<FullBlock> blocks = testing::shared_block_tools()->get_consecutive_blocks(
      24, {}, simulator::BlockGenerationOptions{.genesis_timestamp = testing::kTestChainGenesisTimestamp});
  return blocks;
}

std::uint64_t ssi() { return constants().SUB_SLOT_ITERS_STARTING.value(); }
std::uint64_t difficulty() { return constants().DIFFICULTY_STARTING.value(); }
std::uint8_t min_blocks() { return constants().MIN_BLOCKS_PER_CHALLENGE_BLOCK.value(); }

// A repeatable stand-alone hash for a label and number: tag("cc", 2) hashes the text "cc2", and
// tag("earlier") hashes "earlier0".
bytes32 tag(const char* text, std::uint32_t n = 0) {
  const std::string s = std::string(text) + std::to_string(n);
  return std_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The deficit comes from the caller, not from the block, so a test can pair one block with several
// deficits. The single earlier challenge and the 7 are arbitrary marks that tests look for in the
// state afterwards.
NewPeakTimelord peak_of(const FullBlock& block, std::uint8_t deficit, std::uint64_t sub_slot_iters = ssi()) {
  NewPeakTimelord p;
  p.reward_chain_block = block.reward_chain_block;
  p.difficulty = uint64(difficulty());
  p.deficit = uint8(deficit);
  p.sub_slot_iters = uint64(sub_slot_iters);
  p.previous_reward_challenges = {{tag("earlier"), uint128(1)}};
  p.last_challenge_sb_or_eos_total_iters = uint128(7);
  return p;
}

struct EndOptions {
  std::uint8_t deficit = 16;
  std::optional<std::uint64_t> new_ssi;
  std::optional<std::uint64_t> new_difficulty;
  bool summary = false;
  bool icc = false;
};

// The same n and options give the same bundle, so a test can rebuild an end later and compare
// hashes; a different n changes the challenges and with them the hashes. Options left unset leave
// their fields at the bundle's defaults.
EndOfSubSlotBundle end_of_slot(std::uint32_t n, EndOptions o) {
  EndOfSubSlotBundle b;
  b.challenge_chain.challenge_chain_end_of_slot_vdf.challenge = tag("cc", n);
  if (o.new_ssi) b.challenge_chain.new_sub_slot_iters = uint64(*o.new_ssi);
  if (o.new_difficulty) b.challenge_chain.new_difficulty = uint64(*o.new_difficulty);
  if (o.summary) b.challenge_chain.subepoch_summary_hash = tag("ses", n);
  if (o.icc) b.infused_challenge_chain = InfusedChallengeChainSubSlot{VDFInfo{tag("icc", n), uint64(1), {}}};
  b.reward_chain.end_of_slot_vdf.challenge = tag("rc", n);
  b.reward_chain.deficit = uint8(o.deficit);
  return b;
}

// ---- iters_from_block ----

TEST(ItersFromBlock, MatchesTheChainsOwnVdfs) {
  // A finished block's challenge-chain VDFs run from the sub-slot's start:
  // their counts are the block's signage-point and infusion-point iterations.
  for (const FullBlock& block : chain()) {
    SCOPED_TRACE(block.height().value());
    const RewardChainBlock& rcb = block.reward_chain_block;
    // A block without a signage point VDF sits at the very start of its sub-slot, so its signage
    // point is expected at 0 iterations.
    const std::uint64_t sp = rcb.challenge_chain_sp_vdf ? rcb.challenge_chain_sp_vdf->number_of_iterations.value() : 0;
    const auto expected = std::make_pair(sp, rcb.challenge_chain_ip_vdf.number_of_iterations.value());
    EXPECT_EQ(iters_from_block(constants(), rcb, ssi(), difficulty()), expected);
    // The unfinished form of the block must lead to the same pair as the finished one.
    EXPECT_EQ(iters_from_block(constants(), rcb.get_unfinished(), ssi(), difficulty()), expected);
  }
}

TEST(ItersFromBlock, RefusesInvalidBlocks) {
  // The block needs a signage point VDF, because the first case removes it and expects that to be
  // noticed.
  const auto with_sp = std::find_if(chain().begin(), chain().end(), [](const FullBlock& b) {
    return b.reward_chain_block.challenge_chain_sp_vdf.has_value();
  });
  ASSERT_NE(with_sp, chain().end());
  struct Case {
    const char* name;
    std::function<void(RewardChainBlockUnfinished&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no signage point VDF at a non-zero index", [](auto& b) { b.challenge_chain_sp_vdf.reset(); }},
      {"proof of space for another challenge", [](auto& b) { b.pos_ss_cc_challenge_hash = tag("other"); }},
      {"damaged proof", [](auto& b) { b.proof_of_space.proof[3] ^= 1; }},
      {"signage point index out of range", [](auto& b) { b.signage_point_index = uint8(200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's damage does not reach the next and the shared
    // chain stays intact.
    RewardChainBlockUnfinished block = with_sp->reward_chain_block.get_unfinished();
    c.spoil(block);
    EXPECT_THROW(iters_from_block(constants(), block, ssi(), difficulty()), ValueError);
  }
}

// ---- LastState ----

TEST(LastState, StartsAtTheFirstSubSlot) {
  const LastState s(constants());
  EXPECT_EQ(s.state_type, StateType::FIRST_SUB_SLOT);
  EXPECT_EQ(s.get_challenge(Chain::CHALLENGE_CHAIN), constants().GENESIS_CHALLENGE);
  EXPECT_EQ(s.get_challenge(Chain::REWARD_CHAIN), constants().GENESIS_CHALLENGE);
  // Neither of these chains has a challenge before a first peak or end of sub-slot, though the
  // infused-challenge chain already has an initial form.
  EXPECT_FALSE(s.get_challenge(Chain::INFUSED_CHALLENGE_CHAIN));
  EXPECT_FALSE(s.get_challenge(Chain::BLUEBOX));
  for (Chain c : {Chain::CHALLENGE_CHAIN, Chain::REWARD_CHAIN, Chain::INFUSED_CHALLENGE_CHAIN}) {
    EXPECT_EQ(s.get_initial_form(c), ClassgroupElement::get_default_element());
  }
  EXPECT_EQ(ClassgroupElement::get_default_element().data[0], 0x08);
  EXPECT_EQ(s.get_deficit(), min_blocks());
  EXPECT_EQ(s.get_difficulty(), difficulty());
  EXPECT_EQ(s.get_sub_slot_iters(), ssi());
  // The cache starts with one entry, the genesis challenge at 0 total iterations.
  // ChallengeCacheKeepsTheNewest has to count it.
  EXPECT_EQ(s.reward_challenge_cache,
            (std::vector<std::tuple<bytes32, uint128>>{{constants().GENESIS_CHALLENGE, uint128(0)}}));
  EXPECT_TRUE(s.can_infuse_block(false));
  EXPECT_TRUE(s.can_infuse_block(true));
  EXPECT_FALSE(s.get_next_sub_epoch_summary());
}

TEST(LastState, PeakTakesTheBlocksPoint) {
  const FullBlock& block = chain()[3];
  const RewardChainBlock& rcb = block.reward_chain_block;
  LastState s(constants());
  s.set_state(peak_of(block, 5));
  EXPECT_EQ(s.state_type, StateType::PEAK);
  EXPECT_EQ(s.get_last_ip(), rcb.challenge_chain_ip_vdf.number_of_iterations.value());
  EXPECT_EQ(s.get_total_iters(), rcb.total_iters.value());
  EXPECT_EQ(s.get_weight(), rcb.weight.value());
  EXPECT_EQ(s.get_height(), 3u);
  EXPECT_EQ(s.get_deficit(), 5);
  EXPECT_EQ(s.last_challenge_sb_or_eos_total_iters, 7u);
  // The challenge chain goes on in mid-sub-slot: it keeps the challenge of the block's infusion
  // point VDF and continues from that VDF's output. The reward chain starts afresh at each block,
  // with the block's hash as challenge and the default element as initial form.
  EXPECT_EQ(s.get_challenge(Chain::CHALLENGE_CHAIN), rcb.challenge_chain_ip_vdf.challenge);
  EXPECT_EQ(s.get_challenge(Chain::REWARD_CHAIN), rcb.get_hash());
  EXPECT_EQ(s.get_initial_form(Chain::CHALLENGE_CHAIN), rcb.challenge_chain_ip_vdf.output);
  EXPECT_EQ(s.get_initial_form(Chain::REWARD_CHAIN), ClassgroupElement::get_default_element());
  // The record's challenges, then the peak's own.
  ASSERT_EQ(s.reward_challenge_cache.size(), 2u);
  // The genesis entry of the new state is gone: a peak replaces the cache instead of adding to it.
  EXPECT_EQ(s.reward_challenge_cache[0], (std::tuple<bytes32, uint128>{tag("earlier"), uint128(1)}));
  EXPECT_EQ(s.reward_challenge_cache[1], (std::tuple<bytes32, uint128>{rcb.get_hash(), rcb.total_iters}));
  // The value is present only when the peak itself is a transaction block.
  EXPECT_EQ(s.get_last_block_total_iters().has_value(), static_cast<bool>(rcb.is_transaction_block));
}

TEST(LastState, InfusedChallengeChainOnAPeak) {
  // Find a block without an infused-challenge VDF (the first of a challenge
  // block's run has none) and one with it.
  const auto without = std::find_if(chain().begin(), chain().end(), [](const FullBlock& b) {
    return !b.reward_chain_block.infused_challenge_chain_ip_vdf;
  });
  const auto with = std::find_if(chain().begin(), chain().end(), [](const FullBlock& b) {
    return b.reward_chain_block.infused_challenge_chain_ip_vdf.has_value();
  });
  ASSERT_NE(without, chain().end());
  ASSERT_NE(with, chain().end());
  const RewardChainBlock& rcb = without->reward_chain_block;
  LastState s(constants());

  // The deficit passed in decides here. One below the minimum marks the peak as a challenge block,
  // so the chain starts from the hash of its challenge block info.
  s.set_state(peak_of(*without, min_blocks() - 1));  // a challenge block: its info starts the chain
  const ChallengeBlockInfo info{rcb.proof_of_space, rcb.challenge_chain_sp_vdf, rcb.challenge_chain_sp_signature,
                                rcb.challenge_chain_ip_vdf};
  EXPECT_EQ(s.get_challenge(Chain::INFUSED_CHALLENGE_CHAIN), info.get_hash());
  EXPECT_EQ(s.get_initial_form(Chain::INFUSED_CHALLENGE_CHAIN), ClassgroupElement::get_default_element());

  // The same block with a deficit just one higher has no infused-challenge chain, so the challenge
  // and the initial form are both empty.
  s.set_state(peak_of(*without, min_blocks()));  // no challenge block yet: the chain does not run
  EXPECT_FALSE(s.get_challenge(Chain::INFUSED_CHALLENGE_CHAIN));
  EXPECT_FALSE(s.get_initial_form(Chain::INFUSED_CHALLENGE_CHAIN));

  // With a VDF in the block the chain is already running, so its challenge and output are carried
  // on as they stand.
  s.set_state(peak_of(*with, 3));
  EXPECT_EQ(s.get_challenge(Chain::INFUSED_CHALLENGE_CHAIN),
            with->reward_chain_block.infused_challenge_chain_ip_vdf->challenge);
  EXPECT_EQ(s.get_initial_form(Chain::INFUSED_CHALLENGE_CHAIN),
            with->reward_chain_block.infused_challenge_chain_ip_vdf->output);
}

// set_state has to do the work that can throw before it changes a member. A caller that catches
// ValueError can then go on with the old peak.
TEST(LastState, RefusedPeakChangesNothing) {
  LastState s(constants());
  s.set_state(peak_of(chain()[2], 4));
  // Copied after a valid peak, so the comparisons below run against that peak's values and not
  // those of a new state.
  const LastState before = s;
  // Another block and another deficit than the valid peak, so that a partial update would show in
  // the comparisons.
  NewPeakTimelord bad = peak_of(chain()[5], 3);
  bad.reward_chain_block.proof_of_space.proof[0] ^= 1;
  EXPECT_THROW(s.set_state(bad), ValueError);
  EXPECT_EQ(s.peak, before.peak);
  EXPECT_EQ(s.get_total_iters(), before.get_total_iters());
  EXPECT_EQ(s.get_last_ip(), before.get_last_ip());
  EXPECT_EQ(s.reward_challenge_cache, before.reward_challenge_cache);
  EXPECT_EQ(s.get_deficit(), before.get_deficit());
}

TEST(LastState, EndsOfSubSlotAdvanceWithTheIterationsInForce) {
  const FullBlock& block = chain()[3];
  const u128 t = block.total_iters().value();
  LastState s(constants());
  s.set_state(peak_of(block, 5));
  // The peak lies l iterations into its sub-slot, so t - l is the total at the sub-slot's start.
  const std::uint64_t l = s.get_last_ip();

  // From a peak: back to the sub-slot's start, then the old sub-slot length;
  // the new iterations apply only afterwards.
  s.set_state(end_of_slot(1, {.deficit = 5, .new_ssi = 2048, .new_difficulty = 9}));
  // If t were 5300, l 300 and the old sub-slot length 1000, the end would lie at 5300 - 300 + 1000
  // = 6000. Adding the length to t directly would count the 300 twice.
  EXPECT_EQ(s.get_total_iters(), t - l + ssi());
  EXPECT_EQ(s.get_sub_slot_iters(), 2048u);
  EXPECT_EQ(s.get_difficulty(), 9u);
  // This end carries new sub-slot iterations and a new difficulty; the next one carries neither,
  // and the flag falls again.
  EXPECT_TRUE(s.new_epoch);
  EXPECT_EQ(s.get_last_ip(), 0u);
  EXPECT_EQ(s.get_deficit(), 5);
  // The end's own total replaces the 7 that came with the peak.
  EXPECT_EQ(s.last_challenge_sb_or_eos_total_iters, s.get_total_iters());
  EXPECT_EQ(s.get_challenge(Chain::CHALLENGE_CHAIN), s.subslot_end->challenge_chain.get_hash());
  EXPECT_EQ(s.get_challenge(Chain::REWARD_CHAIN), s.subslot_end->reward_chain.get_hash());
  EXPECT_FALSE(s.can_infuse_block(true));  // no overflow block in the first sub-slot of an epoch
  EXPECT_TRUE(s.can_infuse_block(false));

  // Another end: plus the sub-slot iterations now in force.
  const u128 first_end = s.get_total_iters();
  // No new iterations here, so the 2048 set by the end before stay in force and give the length of
  // this sub-slot.
  s.set_state(end_of_slot(2, {.deficit = min_blocks()}));
  EXPECT_EQ(s.get_total_iters(), first_end + 2048);
  EXPECT_FALSE(s.new_epoch);
  EXPECT_TRUE(s.can_infuse_block(true));
  // At the minimum deficit no challenge block is open, so the chain does not run after this end.
  EXPECT_FALSE(s.get_challenge(Chain::INFUSED_CHALLENGE_CHAIN));
  EXPECT_FALSE(s.get_initial_form(Chain::INFUSED_CHALLENGE_CHAIN));

  // Below the minimum deficit the infused-challenge chain runs from the
  // end's infused sub-slot.
  s.set_state(end_of_slot(3, {.deficit = 2, .icc = true}));
  EXPECT_EQ(s.get_challenge(Chain::INFUSED_CHALLENGE_CHAIN), s.subslot_end->infused_challenge_chain->get_hash());
  EXPECT_EQ(s.get_initial_form(Chain::INFUSED_CHALLENGE_CHAIN), ClassgroupElement::get_default_element());

  // Each state change appended its reward-chain challenge.
  ASSERT_EQ(s.reward_challenge_cache.size(), 5u);
  // The five entries are the earlier challenge from peak_of, the peak's own and one for each of
  // the three ends.
  EXPECT_EQ(std::get<0>(s.reward_challenge_cache.back()), s.subslot_end->reward_chain.get_hash());
  EXPECT_EQ(std::get<1>(s.reward_challenge_cache.back()), uint128(s.get_total_iters()));
}

TEST(LastState, ChallengeCacheKeepsTheNewest) {
  LastState s(constants());
  // The cache holds at most two sub-slots' worth of blocks; beyond that the oldest entries drop
  // out.
  const std::size_t limit = 2 * constants().MAX_SUB_SLOT_BLOCKS.value();
  // With the genesis entry, limit + 11 challenges go in, so 11 must drop out: genesis and the ends
  // 0 to 9. End 10 is then the oldest left and end limit + 9 the newest.
  for (std::uint32_t n = 0; n < limit + 10; ++n) s.set_state(end_of_slot(n, {}));
  ASSERT_EQ(s.reward_challenge_cache.size(), limit);
  EXPECT_EQ(std::get<0>(s.reward_challenge_cache.back()), end_of_slot(limit + 9, {}).reward_chain.get_hash());
  EXPECT_EQ(std::get<0>(s.reward_challenge_cache.front()), end_of_slot(10, {}).reward_chain.get_hash());
}

TEST(LastState, FullSubSlotRefusesBlocks) {
  const FullBlock& block = chain()[3];
  LastState s(constants());
  NewPeakTimelord p = peak_of(block, 5);
  // The total at the start of the peak's sub-slot: the block's total less its infusion point
  // iterations, which are the second of the pair.
  const u128 start = block.total_iters().value() - iters_from_block(constants(), block.reward_chain_block, ssi(),
                                                                     difficulty())
                                                       .second;
  // MAX_SUB_SLOT_BLOCKS - 1 challenges inside the sub-slot, plus the peak's own.
  const std::uint32_t max_blocks = constants().MAX_SUB_SLOT_BLOCKS.value();
  p.previous_reward_challenges = {{tag("before"), uint128(start)}};  // at the start: not inside
  // One iteration past the start is enough to count as inside. Writing i + 1 < max_blocks yields
  // max_blocks - 1 entries, so a maximum of 128 would give 127, and the peak's own challenge makes
  // the sub-slot full.
  for (std::uint32_t i = 0; i + 1 < max_blocks; ++i) p.previous_reward_challenges.emplace_back(tag("in", i), uint128(start + 1));
  s.set_state(p);
  EXPECT_FALSE(s.can_infuse_block(false));
  // Takes away one of the inside entries. With the peak's own, max_blocks - 1 remain, which leaves
  // room for one more block.
  p.previous_reward_challenges.pop_back();
  // Setting the same peak again does not pile up challenges, because the cache is rebuilt from the
  // record.
  s.set_state(p);
  EXPECT_TRUE(s.can_infuse_block(false));
  EXPECT_TRUE(s.can_infuse_block(true));  // not a new epoch
}

TEST(LastState, SubEpochSummaryFlags) {
  // Heights one below a multiple of SUB_EPOCH_BLOCKS pass the boundary
  // whatever the record says; the next end of sub-slot with a summary
  // clears the flag.
  const std::uint32_t sub_epoch = constants().SUB_EPOCH_BLOCKS.value();
  const SubEpochSummary summary{tag("prev"), tag("rc"), uint8(0), std::nullopt, std::nullopt};
  struct Case {
    std::uint32_t height;
    bool record_flag;
    bool expected;
  };
  // The flag is expected when height + 1 is a multiple of SUB_EPOCH_BLOCKS or when the record sets
  // it. With 384 blocks to a sub-epoch, heights 383 and 767 would raise it by themselves, while
  // 384 would need the record's flag.
  for (const Case& c : {Case{sub_epoch - 1, false, true}, Case{sub_epoch * 2 - 1, false, true},
                        Case{sub_epoch, false, false}, Case{sub_epoch, true, true}, Case{3, false, false}}) {
    SCOPED_TRACE(c.height);
    // A deficit of 0 is needed for the summary to be offered; the step with a deficit of 1 further
    // down shows the contrast.
    NewPeakTimelord p = peak_of(chain()[3], 0);
    p.reward_chain_block.height = uint32(c.height);
    p.passes_ses_height_but_not_yet_included = c.record_flag;
    // Supplied in every case, so an empty result below comes from the flag and not from a record
    // without a summary.
    p.sub_epoch_summary = summary;
    LastState s(constants());
    s.set_state(p);
    EXPECT_EQ(s.get_passed_ses_height_but_not_yet_included(), c.expected);
    EXPECT_EQ(s.get_next_sub_epoch_summary(), c.expected ? std::optional(summary) : std::nullopt);
    // The remaining steps follow a raised flag until it is cleared, so they have no meaning where
    // it was never set.
    if (!c.expected) continue;
    // A deficit above zero keeps the summary back.
    p.deficit = uint8(1);
    s.set_state(p);
    EXPECT_FALSE(s.get_next_sub_epoch_summary());
    s.set_state(end_of_slot(1, {}));
    // An end without a summary hash leaves the flag up, so the summary stays due over as many such
    // ends as come.
    EXPECT_TRUE(s.get_passed_ses_height_but_not_yet_included());
    EXPECT_FALSE(s.just_infused_sub_epoch_summary());
    EXPECT_FALSE(s.get_next_sub_epoch_summary());  // only on a peak
    // An end with a summary hash settles it: the pending flag falls and the just-infused flag
    // rises in the same step.
    s.set_state(end_of_slot(2, {.summary = true}));
    EXPECT_FALSE(s.get_passed_ses_height_but_not_yet_included());
    EXPECT_TRUE(s.just_infused_sub_epoch_summary());
  }
}

}  // namespace
}  // namespace morv::timelord
