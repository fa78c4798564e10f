/*
 * Checks how sub-epoch summaries and block records are derived, using synthetic chains from
 * test::make_chain whose block at height h is found under fake_hash(1, h). The summary tests start
 * with the fixed early summary and then chain to an earlier one. The record tests first pass every
 * derived value in directly, then let block_to_block_record work them out from the parent blocks.
 * The last tests decide from an unfinished block whether a summary is due. Several tests edit
 * individual records in the maps before building the BlockCache that the functions read.
 */
#include "morv/consensus/make_sub_epoch_summary.hpp"

#include <gtest/gtest.h>

#include "morv/util/exceptions.hpp"
#include "test_chain.hpp"

namespace morv {
namespace {

using test::fake_hash;
const ConsensusConstants& C() { return default_constants(); }

// The summary expected wherever no earlier one exists to chain to: the genesis challenge fills
// both hash fields, the overflow count is 0, and the new difficulty and sub-slot iterations are
// absent.
SubEpochSummary genesis_summary() {
  return {C().GENESIS_CHALLENGE, C().GENESIS_CHALLENGE, uint8(0), std::nullopt, std::nullopt};
}

TEST(SubEpochSummaryTest, FixedForTheFirstSubEpochs) {
  const auto maps = test::make_chain(test::ChainShape{.length = 2}, C().GENESIS_CHALLENGE);
  const BlockCache chain = maps.cache();
  // Through height 639 the result is fixed: the previous block may be null, the two-block chain is
  // enough, and the new difficulty of 5 passed in does not appear in the result.
  for (std::uint32_t h : {0u, 384u, 639u}) {
    EXPECT_EQ(make_sub_epoch_summary(C(), chain, uint32(h), nullptr, uint64(5), std::nullopt), genesis_summary())
        << h;
  }
  // Height 640 is the first that needs a real earlier summary. Neither a null block nor a
  // two-block chain can lead to one, so the call throws instead of falling back to the fixed
  // summary.
  EXPECT_THROW(make_sub_epoch_summary(C(), chain, uint32(640), nullptr, std::nullopt, std::nullopt),
               std::out_of_range);
}

TEST(SubEpochSummaryTest, ChainsToTheLastIncludedSummary) {
  auto maps = test::make_chain(test::ChainShape{.length = 700}, C().GENESIS_CHALLENGE);
  // Block 390 is made the latest one to include a summary. The search starts at block 698 and has
  // to go back over 300 blocks to reach it.
  BlockRecord& s = maps.blocks.at(fake_hash(1, 390));
  s.sub_epoch_summary_included = SubEpochSummary{bytes32(Bytes(32, 3)), bytes32(), uint8(1), std::nullopt,
                                                 std::nullopt};
  s.finished_challenge_slot_hashes = std::vector<bytes32>{fake_hash(8, 1)};
  // Two reward hashes are stored so that the expectation can tell the last one, which the new
  // summary must carry, from the first.
  s.finished_reward_slot_hashes = std::vector<bytes32>{fake_hash(9, 1), fake_hash(9, 2)};
  const BlockCache chain = maps.cache();
  const BlockRecord& r2 = chain.block_record(fake_hash(1, 698));
  const SubEpochSummary got = make_sub_epoch_summary(C(), chain, uint32(700), &r2, uint64(11), uint64(640));
  // The overflow count is how far block 390 lies past the sub-epoch boundary: 390 - 384 = 6. The
  // first field is the hash of the summary held by that block, not the hash of the block itself.
  EXPECT_EQ(got, (SubEpochSummary{s.sub_epoch_summary_included->get_hash(), fake_hash(9, 2), uint8(6), uint64(11),
                                  uint64(640)}));
}

// A header block whose record fields can be told apart.
HeaderBlock header_block(std::uint32_t height, const bytes32& prev, std::uint8_t sp_index) {
  HeaderBlock b;
  b.reward_chain_block.height = uint32(height);
  // Weight and total iterations both grow with height + 1, so they are nonzero even at genesis.
  // Height 5 gives a weight of 7 * 6 = 42, which the record test expects.
  b.reward_chain_block.weight = uint128(7 * (height + 1));
  b.reward_chain_block.total_iters = uint128((height + 1) * 3000000ull);
  b.reward_chain_block.signage_point_index = uint8(sp_index);
  b.reward_chain_block.challenge_chain_ip_vdf.output = ClassgroupElement::get_default_element();
  b.foliage.prev_block_hash = prev;
  // The pool and farmer hashes differ, so a record that swapped them would fail.
  b.foliage.foliage_block_data.pool_target.puzzle_hash = bytes32(Bytes(32, 0x50));
  b.foliage.foliage_block_data.farmer_reward_puzzle_hash = bytes32(Bytes(32, 0x51));
  return b;
}

// The tag goes into the challenge and the deficit, which gives each sub-slot its own hashes and
// lets the tests check their order as well as their number.
EndOfSubSlotBundle sub_slot(std::uint8_t tag, bool with_icc) {
  EndOfSubSlotBundle e;
  e.challenge_chain.challenge_chain_end_of_slot_vdf.challenge = bytes32(Bytes(32, tag));
  e.reward_chain.deficit = uint8(tag);
  if (with_icc) e.infused_challenge_chain = InfusedChallengeChainSubSlot{VDFInfo{bytes32(Bytes(32, tag))}};
  return e;
}

TEST(RecordDerivation, FieldsFromTheBlock) {
  HeaderBlock b = header_block(5, fake_hash(1, 4), 62);
  b.reward_chain_block.infused_challenge_chain_ip_vdf = VDFInfo{bytes32(Bytes(32, 9))};
  // Only the middle sub-slot has an infused part, so the infused hash list must come out shorter
  // than the other two.
  b.finished_sub_slots = {sub_slot(1, false), sub_slot(2, true), sub_slot(3, false)};
  b.foliage_transaction_block = FoliageTransactionBlock{fake_hash(1, 2), uint64(1234)};
  b.transactions_info = TransactionsInfo{.fees = uint64(77), .reward_claims_incorporated = {Coin{}}};
  const SubEpochSummary ses = genesis_summary();
  // This function copies what the caller has already worked out: required iterations 99, sub-slot
  // iterations 1 << 27, the overflow flag, deficit 15, previous transaction height 3 and the
  // summary. None of these is checked against the block here.
  const BlockRecord r = header_block_to_sub_block_record(C(), uint64(99), b, uint64(1 << 27), true, uint8(15),
                                                         uint32(3), ses);
  const auto& rcb = b.reward_chain_block;
  EXPECT_EQ(r.header_hash, b.foliage.get_hash());
  EXPECT_EQ(r.prev_hash, fake_hash(1, 4));
  EXPECT_EQ(r.height, 5u);
  EXPECT_EQ(r.weight, 42u);
  EXPECT_EQ(r.signage_point_index, 62u);
  EXPECT_EQ(r.infused_challenge_vdf_output, ClassgroupElement{});
  EXPECT_EQ(r.reward_infusion_new_challenge, rcb.get_hash());
  EXPECT_EQ(r.challenge_block_info_hash,
            (ChallengeBlockInfo{rcb.proof_of_space, std::nullopt, rcb.challenge_chain_sp_signature,
                                rcb.challenge_chain_ip_vdf}
                 .get_hash()));
  EXPECT_EQ(r.pool_puzzle_hash, bytes32(Bytes(32, 0x50)));
  EXPECT_EQ(r.farmer_puzzle_hash, bytes32(Bytes(32, 0x51)));
  EXPECT_EQ(r.required_iters, 99u);
  EXPECT_TRUE(r.overflow);
  EXPECT_EQ(r.deficit, 15u);
  EXPECT_EQ(r.prev_transaction_block_height, 3u);
  EXPECT_EQ(r.timestamp, uint64(1234));
  EXPECT_EQ(r.prev_transaction_block_hash, fake_hash(1, 2));
  EXPECT_EQ(r.fees, uint64(77));
  EXPECT_EQ(r.reward_claims_incorporated->size(), 1u);
  EXPECT_EQ(r.finished_challenge_slot_hashes,
            (std::vector<bytes32>{b.finished_sub_slots[0].challenge_chain.get_hash(),
                                  b.finished_sub_slots[1].challenge_chain.get_hash(),
                                  b.finished_sub_slots[2].challenge_chain.get_hash()}));
  // Sub-slots without an infused part are skipped, not padded. Index 0 here belongs to sub-slot 1,
  // so this list cannot be matched by index with the challenge hashes.
  EXPECT_EQ(r.finished_infused_challenge_slot_hashes,
            (std::vector<bytes32>{b.finished_sub_slots[1].infused_challenge_chain->get_hash()}));
  EXPECT_EQ(r.finished_reward_slot_hashes->at(2), b.finished_sub_slots[2].reward_chain.get_hash());
  EXPECT_EQ(r.sub_epoch_summary_included, ses);

  // Finished sub-slots without infused parts: an empty list, not none.
  HeaderBlock plain = header_block(5, fake_hash(1, 4), 3);
  plain.finished_sub_slots = {sub_slot(1, false)};
  const BlockRecord p = header_block_to_sub_block_record(C(), uint64(1), plain, uint64(64), false, uint8(0),
                                                         uint32(0), std::nullopt);
  ASSERT_TRUE(p.finished_infused_challenge_slot_hashes.has_value());
  EXPECT_TRUE(p.finished_infused_challenge_slot_hashes->empty());
  // Without a foliage transaction block the record gets no timestamp, and that makes it a
  // non-transaction block.
  EXPECT_FALSE(p.is_transaction_block());
  EXPECT_FALSE(p.fees);
  EXPECT_FALSE(p.infused_challenge_vdf_output);

  // Genesis without finished sub-slots is still first in its sub-slot.
  const BlockRecord g = header_block_to_sub_block_record(C(), uint64(1), header_block(0, C().GENESIS_CHALLENGE, 0),
                                                         uint64(64), false, uint8(15), uint32(0), std::nullopt);
  EXPECT_TRUE(g.first_in_sub_slot());
  // The genesis challenge stands in for the missing slot hashes. The infused list stays absent,
  // unlike the empty list given for a block that does have finished sub-slots.
  EXPECT_EQ(g.finished_challenge_slot_hashes, std::vector<bytes32>{C().GENESIS_CHALLENGE});
  EXPECT_EQ(g.finished_reward_slot_hashes, std::vector<bytes32>{C().GENESIS_CHALLENGE});
  EXPECT_FALSE(g.finished_infused_challenge_slot_hashes);

  // Neither at another height.
  const BlockRecord n = header_block_to_sub_block_record(C(), uint64(1), header_block(3, fake_hash(1, 2), 0),
                                                         uint64(64), false, uint8(4), uint32(0), std::nullopt);
  EXPECT_FALSE(n.finished_challenge_slot_hashes || n.finished_infused_challenge_slot_hashes ||
               n.finished_reward_slot_hashes);
}

TEST(RecordDerivation, FromTheChain) {
  auto maps = test::make_chain(test::ChainShape{.length = 10}, C().GENESIS_CHALLENGE);
  // Blocks 7 and 8 are not transaction blocks.
  maps.blocks.at(fake_hash(1, 7)).timestamp.reset();
  maps.blocks.at(fake_hash(1, 8)).timestamp.reset();
  // The parent's deficit is set to 5 so that the new block's value of 4 can only come from
  // counting down by one.
  maps.blocks.at(fake_hash(1, 8)).deficit = uint8(5);
  const BlockCache chain = maps.cache();

  HeaderBlock b = header_block(9, fake_hash(1, 8), 61);
  // The parent is looked up through the block's previous hash. Index 61 gives overflow, and the
  // walk back from 8 passes 7 and stops at 6, the nearest block that still has a timestamp.
  const BlockRecord r = block_to_block_record(C(), chain, uint64(3), nullptr, &b);
  EXPECT_EQ(r.sub_slot_iters, C().SUB_SLOT_ITERS_STARTING);
  EXPECT_TRUE(r.overflow);
  EXPECT_EQ(r.deficit, 4u);
  EXPECT_EQ(r.prev_transaction_block_height, 6u);
  EXPECT_FALSE(r.sub_epoch_summary_included);
  // An explicit last argument replaces the sub-slot iterations that would otherwise be derived
  // from the chain.
  EXPECT_EQ(block_to_block_record(C(), chain, uint64(3), nullptr, &b, uint64(640)).sub_slot_iters, 640u);

  // The assignment yields b itself, so the pointer refers to the newly assigned genesis block. Its
  // parent hash is the genesis challenge, which is no block in the chain, so deficit 15 and
  // transaction height 0 must come without a parent lookup.
  const BlockRecord genesis = block_to_block_record(C(), chain, uint64(3), nullptr,
                                                    &(b = header_block(0, C().GENESIS_CHALLENGE, 0)));
  EXPECT_EQ(genesis.deficit, 15u);
  EXPECT_EQ(genesis.prev_transaction_block_height, 0u);

  // A summary hash in a finished sub-slot must match the rebuilt summary.
  b = header_block(9, fake_hash(1, 8), 0);
  b.finished_sub_slots = {sub_slot(1, false)};
  // Height 9 lies in the range where the summary is fixed, so the rebuilt summary is the genesis
  // one and its hash matches.
  b.finished_sub_slots[0].challenge_chain.subepoch_summary_hash = genesis_summary().get_hash();
  EXPECT_EQ(block_to_block_record(C(), chain, uint64(3), nullptr, &b).sub_epoch_summary_included, genesis_summary());
  b.finished_sub_slots[0].challenge_chain.subepoch_summary_hash = bytes32(Bytes(32, 1));
  try {
    block_to_block_record(C(), chain, uint64(3), nullptr, &b);
    // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.code(), Err::INVALID_SUB_EPOCH_SUMMARY);
  }

  b = header_block(9, fake_hash(5, 8), 0);  // unknown parent
  EXPECT_THROW(block_to_block_record(C(), chain, uint64(3), nullptr, &b), std::out_of_range);
}

TEST(NextSubEpochSummary, WhenASubEpochCanEnd) {
  const auto maps = test::make_chain(test::ChainShape{.length = 400}, C().GENESIS_CHALLENGE);
  const BlockCache chain = maps.cache();
  // Builds the child of a given parent, at height parent + 1. Its total iterations are (parent +
  // 2) * 2^22, so parent 382 gives 384 * 4194304 = 1610612736.
  auto block_after = [](std::uint32_t parent_height) {
    UnfinishedBlock b;
    b.foliage.prev_block_hash = fake_hash(1, parent_height);
    b.reward_chain_block.total_iters = uint128((parent_height + 2) * (1ull << 22));
    return b;
  };
  // The block at 383 (parent 382, every deficit 0) closes the first sub-epoch.
  EXPECT_EQ(next_sub_epoch_summary(C(), chain, uint64(1), block_after(382)), genesis_summary());
  // Mid sub-epoch: no summary yet, unless the challenge period may finish soon.
  EXPECT_FALSE(next_sub_epoch_summary(C(), chain, uint64(1), block_after(300)));
  EXPECT_EQ(next_sub_epoch_summary(C(), chain, uint64(1), block_after(300), true), genesis_summary());
  // After genesis, or when the block already carries a summary: none.
  EXPECT_FALSE(next_sub_epoch_summary(C(), chain, uint64(1), block_after(0), true));
  // Same parent as the first case, which does yield a summary, so the hash already carried by the
  // sub-slot is the only reason for getting none.
  UnfinishedBlock carrying = block_after(382);
  carrying.finished_sub_slots.resize(1);
  carrying.finished_sub_slots[0].challenge_chain.subepoch_summary_hash = bytes32();
  EXPECT_FALSE(next_sub_epoch_summary(C(), chain, uint64(1), carrying));
}

TEST(NextSubEpochSummary, AtAnEpochEndCarriesTheNewValues) {
  // Heights 0 to 4606 exist, which leaves the block under test at 4607, the last before the epoch
  // boundary at 4608 = 12 * 384.
  auto maps = test::make_chain(
      test::ChainShape{.length = 4607, .seconds_per_block = 1, .iters_per_block = 500, .sub_slot_iters = 960},
      C().GENESIS_CHALLENGE);
  // The previous summary sits at 4224 = 11 * 384, exactly on a sub-epoch boundary, which is why
  // the overflow count expected below is 0.
  BlockRecord& s = maps.blocks.at(fake_hash(1, 4224));
  s.sub_epoch_summary_included = SubEpochSummary{.num_blocks_overflow = uint8(2)};
  s.finished_challenge_slot_hashes = std::vector<bytes32>{fake_hash(8, 1)};
  s.finished_reward_slot_hashes = std::vector<bytes32>{fake_hash(9, 1)};
  const BlockCache chain = maps.cache();

  // The block after 4606 (signage point 0, required iterations 1) may end
  // the challenge period soon; 4608 starts an epoch.
  UnfinishedBlock b;
  b.foliage.prev_block_hash = fake_hash(1, 4606);
  // The infusion offset for signage point 0: three of the 64 signage point intervals plus one
  // required iteration. Taking it off the total leaves 500 * 4608 = 2304000.
  const std::uint64_t ip = 3 * (C().SUB_SLOT_ITERS_STARTING.value() / 64) + 1;
  b.reward_chain_block.total_iters = uint128(500ull * 4608 + ip);
  const auto got = next_sub_epoch_summary(C(), chain, uint64(1), b, true);
  // Weight grew 18750 per 1000 expected: capped at 3x and cut to 8
  // significant bits (2992); iterations 300000 per sub-slot capped at 3 x 960.
  EXPECT_EQ(got, (SubEpochSummary{s.sub_epoch_summary_included->get_hash(), fake_hash(9, 1), uint8(0), uint64(2992),
                                  uint64(2880)}));
}

}  // namespace
}  // namespace morv
