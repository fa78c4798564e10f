/*
 * Tests how blocks are built in two stages: an unfinished block made at the signage point, then a
 * full block completed at the infusion point. Several tests read one shared chain of thirty blocks
 * and recompute each block's signatures, iteration totals, roots and hashes from the inputs it was
 * made with. Others build a small chain of their own to try empty blocks, seeds and a failing
 * generator. The last two call the creation functions directly, with altered inputs or an altered
 * parent, to see what is refused and what is dropped.
 */
#include "morv/consensus/block_creation.hpp"

#include <gtest/gtest.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/consensus/block_roots.hpp"
#include "morv/consensus/difficulty_adjustment.hpp"
#include "morv/consensus/header_validation.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/merkle_set.hpp"
#include "support/block_maker.hpp"
#include "support/log_capture.hpp"

namespace morv {
namespace {

using testing::BlockMaker;
using testing::BlockOptions;
using testing::MadeBlock;

constexpr std::size_t kSpendsPerBlock = 2;

// Thirty blocks, each offered two spends: those that become transaction
// blocks carry them. Every tenth is an overflow block.
const BlockMaker& chain_with_transactions() {
  // The chain is built on first use and then shared by the tests that call this, as building it is
  // repeated work. They get a const reference, so none can extend it and change what another sees.
  static const BlockMaker maker = [] {
    BlockMaker m;
    for (std::uint8_t i = 0; i < 30; ++i) {
      m.add_block({.force_overflow = i % 10 == 9,
                   .transactions = testing::spend_transactions(kSpendsPerBlock, static_cast<std::uint8_t>(i + 1))});
    }
    return m;
  }();
  return maker;
}

bool signed_by_plot(const ProofOfSpace& pos, const bytes32& message, const bls::G2Element& sig) {
  // The key comes from the block's own proof of space. The augmented scheme mixes the public key
  // into the signed message, so a signature made with another key fails here.
  return bls::AugSchemeMPL::verify(pos.plot_public_key, ByteSpan(message.data(), message.size()), sig);
}

HeaderValidationResult validate(const BlockMaker& maker, const MadeBlock& made) {
  // A fixed clock keeps the verdict independent of the time at which the test runs.
  static const async::ManualClock clock(2'000'000'000.0);
  return validate_finished_header_block(maker.constants(), maker.chain(), BlockMaker::header_block(made), true,
                                        made.difficulty, made.sub_slot_iters, clock);
}

TEST(BlockCreation, SignagePointSignaturesAndOverflowIterations) {
  const BlockMaker& maker = chain_with_transactions();
  const ConsensusConstants& c = maker.constants();
  // These flags record that each special case occurred at least once; without them the loop could
  // pass on a chain that never reached its branches.
  bool start_of_slot = false, overflow = false;
  for (const MadeBlock& made : maker.blocks()) {
    const RewardChainBlock& rcb = made.block.reward_chain_block;
    const ProofOfSpace& pos = rcb.proof_of_space;
    // At a sub-slot's start the reward-chain signature covers the end of
    // the last finished reward-chain sub-slot.
    if (rcb.signage_point_index == 0 && !made.block.finished_sub_slots.empty()) {
      start_of_slot = true;
      EXPECT_FALSE(rcb.reward_chain_sp_vdf);
      EXPECT_TRUE(
          signed_by_plot(pos, made.block.finished_sub_slots.back().reward_chain.get_hash(), rcb.reward_chain_sp_signature));
      EXPECT_TRUE(signed_by_plot(pos, rcb.pos_ss_cc_challenge_hash, rcb.challenge_chain_sp_signature));
    }
    // An overflow block is infused one sub-slot after its signage point's.
    const std::uint64_t sp = calculate_sp_iters(c, made.sub_slot_iters, rcb.signage_point_index).value();
    const std::uint64_t ip =
        calculate_ip_iters(c, made.sub_slot_iters, rcb.signage_point_index, made.required_iters).value();
    // Taking the signage point's offset from its total gives the start of its sub-slot. With a
    // start of 1000, sub-slots of 100 iterations and an infusion offset of 5, an overflow block
    // totals 1000 + 100 + 5 = 1105, and any other block 1005. The sum is kept in 128 bits to match
    // the width of the totals.
    const unsigned __int128 sp_slot_start = made.sp_total_iters.value() - sp;
    if (is_overflow_block(c, rcb.signage_point_index)) {
      overflow = true;
      EXPECT_EQ(rcb.total_iters.value(), sp_slot_start + made.sub_slot_iters.value() + ip);
    } else {
      EXPECT_EQ(rcb.total_iters.value(), sp_slot_start + ip);
    }
  }
  EXPECT_TRUE(start_of_slot);
  EXPECT_TRUE(overflow);
}

TEST(BlockCreation, TransactionPartsOnlyInTransactionBlocks) {
  const BlockMaker& maker = chain_with_transactions();
  const ConsensusConstants& c = maker.constants();
  std::size_t with = 0, without = 0;
  for (const MadeBlock& made : maker.blocks()) {
    const FullBlock& b = made.block;
    SCOPED_TRACE(fmt::format("height {}", b.height()));
    if (!b.is_transaction_block()) {
      // Its signage point came before the last transaction block's infusion.
      ++without;
      EXPECT_FALSE(b.foliage.foliage_transaction_block_hash);
      EXPECT_FALSE(b.foliage.foliage_transaction_block_signature);
      EXPECT_FALSE(b.transactions_info);
      EXPECT_FALSE(b.transactions_generator);
      EXPECT_TRUE(b.transactions_generator_ref_list.empty());
      continue;
    }
    ++with;
    const TransactionsInfo& info = *b.transactions_info;
    const FoliageTransactionBlock& ftb = *b.foliage_transaction_block;
    ASSERT_TRUE(b.transactions_generator);
    EXPECT_EQ(info.generator_root, std_hash(ByteSpan(b.transactions_generator->bytes())));
    EXPECT_EQ(info.generator_refs_root, bytes32(Bytes(32, 0x01)));
    EXPECT_EQ(info.fees, kSpendsPerBlock);  // each spend leaves one grint
    EXPECT_GT(info.cost, 0u);
    EXPECT_EQ(info.aggregated_signature, bls::G2Element());
    // The reward claims: at least the previous transaction block's two coins.
    EXPECT_EQ(info.reward_claims_incorporated.size() >= 2, b.height() > 0);
    // The additions root and the filter cover the coins created by spends together with the reward
    // claims, so both are joined before either is recomputed.
    std::vector<Coin> additions = made.inputs.transactions.additions;
    additions.insert(additions.end(), info.reward_claims_incorporated.begin(), info.reward_claims_incorporated.end());
    EXPECT_EQ(ftb.additions_root, compute_additions_root(additions));
    EXPECT_EQ(ftb.removals_root, compute_merkle_set_root(made.removal_ids));
    EXPECT_EQ(ftb.transactions_info_hash, info.get_hash());
    EXPECT_EQ(ftb.filter_hash, std_hash(ByteSpan(compute_transactions_filter(additions, made.removal_ids))));
    EXPECT_EQ(ftb.timestamp, made.inputs.timestamp);
    EXPECT_TRUE(signed_by_plot(b.reward_chain_block.proof_of_space, *b.foliage.foliage_transaction_block_hash,
                               *b.foliage.foliage_transaction_block_signature));
  }
  EXPECT_GT(with, 1u);
  EXPECT_GT(without, 0u);
  // The first block has no predecessor: the genesis challenge takes the place of the previous
  // transaction block's hash, and the weight is just the starting difficulty.
  EXPECT_EQ(maker.blocks()[0].block.transactions_info->reward_claims_incorporated.size(), 0u);
  EXPECT_EQ(maker.blocks()[0].block.foliage_transaction_block->prev_transaction_block_hash, c.GENESIS_CHALLENGE);
  EXPECT_EQ(maker.blocks()[0].block.weight(), c.DIFFICULTY_STARTING);
}

TEST(BlockCreation, EmptyTransactionBlockRoots) {
  BlockMaker maker;
  const MadeBlock& genesis = maker.add_block();
  const TransactionsInfo& info = *genesis.block.transactions_info;
  EXPECT_EQ(info.generator_root, bytes32());
  EXPECT_EQ(info.generator_refs_root, bytes32(Bytes(32, 0x01)));
  EXPECT_EQ(info.cost, 0u);
  EXPECT_EQ(info.fees, 0u);
  EXPECT_EQ(genesis.block.foliage_transaction_block->removals_root, compute_merkle_set_root({}));
  EXPECT_FALSE(genesis.block.transactions_generator);
}

TEST(BlockCreation, ExtensionDataFollowsTheSeed) {
  BlockMaker maker;
  auto extension = [&](Bytes seed) {
    // make_block only builds the block, and adding it is a separate call, so these blocks do not
    // lengthen the chain and differ by seed alone.
    return maker.make_block({.seed = std::move(seed)}).block.foliage.foliage_block_data.extension_data;
  };
  const bytes32 none = extension({});
  EXPECT_EQ(extension({}), none);
  EXPECT_EQ(extension({1}), extension({1}));
  EXPECT_NE(extension({1}), extension({2}));
  EXPECT_NE(extension({1}), none);
  // A number up to 10^8, as 32 bytes big-endian.
  for (const Bytes& seed : {Bytes{}, Bytes{1}, Bytes{2}, Bytes(100, 0xee)}) {
    const bytes32 e = extension(seed);
    std::uint64_t value = 0;
    // 10^8 is 0x05f5e100, which fits in four bytes, so the first 28 must be zero. The last four
    // are joined most significant first: 03 14 fb 7d gives 51,706,749.
    for (std::size_t i = 0; i < 32; ++i) {
      if (i < 28) EXPECT_EQ(e[i], 0);
      else value = value << 8 | e[i];
    }
    EXPECT_LE(value, 100'000'000u);
  }
  // The node's empty seed draws a fixed value; a change would change every
  // block a test chain makes.
  EXPECT_EQ(none.to_string().substr(56), "0314fb7d");
}

TEST(BlockCreation, FailingGeneratorIsLeftOut) {
  BlockMaker maker;
  maker.add_block();
  // Only the program is replaced below; the additions and the rest still describe two valid
  // spends. The failure must therefore be found by running the generator.
  BlockTransactions failing = testing::spend_transactions(2);
  // A generator that raises: (x)
  failing.generator->program = SerializedProgram::fromhex("ff0880");
  const testing::LogCapture logs(LogLevel::ERROR);
  // Whether a block may carry transactions depends on its signage point, so the loop adds plain
  // blocks until a transaction block turns up. Ten tries without one fail the test.
  for (int i = 0; i < 10; ++i) {
    MadeBlock made = maker.make_block({.transactions = failing});
    if (!made.block.is_transaction_block()) {
      maker.add(std::move(made));
      continue;
    }
    EXPECT_FALSE(made.block.transactions_generator);
    const TransactionsInfo& info = *made.block.transactions_info;
    EXPECT_EQ(info.generator_root, bytes32());
    EXPECT_EQ(info.cost, 0u);
    EXPECT_EQ(info.fees, 0u);
    EXPECT_EQ(info.aggregated_signature, bls::G2Element());
    EXPECT_EQ(made.block.foliage_transaction_block->removals_root, compute_merkle_set_root({}));
    ASSERT_FALSE(logs.messages().empty());
    EXPECT_NE(logs.messages().back().find("made without transactions"), std::string::npos);
    // And the block is one that nodes accept.
    const auto r = validate(maker, made);
    // The block was not added, so the chain it is checked against still ends at its parent. The
    // message after the assertion is evaluated only on failure, when error holds a value to
    // dereference.
    EXPECT_FALSE(r.error) << r.error->what();
    return;
  }
  FAIL() << "no transaction block made";
}

TEST(BlockCreation, RefusesWhatNoNodeWouldAccept) {
  const BlockMaker& maker = chain_with_transactions();
  const MadeBlock& made = maker.blocks().at(3);
  const UnfinishedBlockInputs good = maker.inputs_of(made);
  const ConsensusConstants& c = maker.constants();
  // The same inputs make the same block.
  EXPECT_EQ(create_unfinished_block(c, maker.chain(), good, maker.plot_signer(), maker.pool_signer()),
            made.unfinished);

  // This signer ignores the public key it is asked to sign for, giving a well-formed signature
  // from an unrelated key.
  const PlotSignatureFn wrong_key = [](const bytes32& message, const bls::G1Element&) {
    return bls::AugSchemeMPL::sign(bls::AugSchemeMPL::key_gen(Bytes(32, 9)), message);
  };
  EXPECT_THROW(create_unfinished_block(c, maker.chain(), good, wrong_key, maker.pool_signer()), ValueError);

  UnfinishedBlockInputs half = good;
  // The signage point's two VDFs belong together, so one without the other is refused.
  half.signage_point.cc_vdf = VDFInfo{};
  half.signage_point.rc_vdf.reset();
  EXPECT_THROW(create_unfinished_block(c, maker.chain(), half, maker.plot_signer(), maker.pool_signer()), ValueError);

  UnfinishedBlockInputs minting = good;
  ASSERT_FALSE(minting.transactions.additions.empty());
  // The two spends leave a fee of 2 in total, so 100 more in one output makes the outputs exceed
  // the inputs by 98. A block that carries no transactions does not use these additions, hence the
  // condition on the throw.
  minting.transactions.additions[0].amount = uint64(minting.transactions.additions[0].amount.value() + 100);
  if (made.unfinished.is_transaction_block()) {
    EXPECT_THROW(create_unfinished_block(c, maker.chain(), minting, maker.plot_signer(), maker.pool_signer()),
                 ValueError);
  }
}

TEST(BlockCreation, FinishedAtTheInfusionPoint) {
  const BlockMaker& maker = chain_with_transactions();
  const MadeBlock* made = nullptr;
  // Without a break, the last match wins. The height must be above 0 for a parent record to exist,
  // a generator gives the second half something to drop, and no finished sub-slots may be present
  // because the calls below pass an empty list of them.
  for (const MadeBlock& m : maker.blocks()) {
    if (m.block.height() > 0 && m.block.transactions_generator && m.block.finished_sub_slots.empty()) made = &m;
  }
  ASSERT_NE(made, nullptr);
  const BlockRecord& prev = maker.chain().block_record(made->block.prev_header_hash());
  const FullBlock& b = made->block;
  const InfusionPointVdfs ip{b.reward_chain_block.challenge_chain_ip_vdf, b.challenge_chain_ip_proof,
                             b.reward_chain_block.reward_chain_ip_vdf,    b.reward_chain_ip_proof,
                             b.reward_chain_block.infused_challenge_chain_ip_vdf, b.infused_challenge_chain_ip_proof};

  // With the parent it was made on, the block is the one made.
  EXPECT_EQ(unfinished_block_to_full_block(made->unfinished, ip, {}, &prev, maker.chain(), made->sp_total_iters,
                                           made->difficulty),
            b);

  // A transaction block infused after its signage point takes its
  // transaction parts away.
  BlockRecord later = prev;
  later.header_hash = bytes32(Bytes(32, 0x77));
  // One iteration past the signage point is the smallest step that puts this parent after it. The
  // new hash above tells it apart from the real parent.
  later.total_iters = uint128(made->sp_total_iters.value() + 1);
  later.timestamp = made->inputs.timestamp;
  const FullBlock moved = unfinished_block_to_full_block(made->unfinished, ip, {}, &later, maker.chain(),
                                                         made->sp_total_iters, made->difficulty);
  EXPECT_FALSE(moved.reward_chain_block.is_transaction_block);
  EXPECT_FALSE(moved.foliage.foliage_transaction_block_hash);
  EXPECT_FALSE(moved.foliage.foliage_transaction_block_signature);
  EXPECT_FALSE(moved.foliage_transaction_block);
  EXPECT_FALSE(moved.transactions_info);
  EXPECT_FALSE(moved.transactions_generator);
  EXPECT_TRUE(moved.transactions_generator_ref_list.empty());
  // What depends on the parent is worked out again at infusion: previous hash, height and weight.
  // The reward block hash must follow, since the reward chain block has changed, while the foliage
  // block data stays as it was made.
  EXPECT_EQ(moved.foliage.prev_block_hash, later.header_hash);
  EXPECT_EQ(moved.height(), later.height.value() + 1);
  EXPECT_EQ(moved.weight(), later.weight.value() + made->difficulty.value());
  EXPECT_EQ(moved.foliage.reward_block_hash, moved.reward_chain_block.get_hash());
  EXPECT_EQ(moved.foliage.foliage_block_data, b.foliage.foliage_block_data);
}

}  // namespace
}  // namespace morv
