/*
 * Checks the steps that turn options and transactions into test blocks: rounding of timestamps,
 * pricing of generators, records and unfinished forms, signing, and plot making. Blocks come from
 * get_consecutive_blocks on the shared block tools, reached through bt(), and are compared with
 * what a second calculation gives. Funded supplies a twenty-block chain with coins its own wallet
 * can spend. The plot test makes its own TestBlockTools instead, because it adds and deletes
 * plots.
 */
#include "morv/simulator/block_assembly.hpp"

#include <gtest/gtest.h>

#include "morv/chain/run_generator.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/plotting/plot_manager.hpp"
#include "morv/simulator/block_tools.hpp"
#include "morv/util/errors.hpp"
#include "support/chain_check.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"

namespace morv {
namespace {

using simulator::BlockGenerationOptions;
using simulator::BlockTools;
using simulator::WalletTool;

BlockTools& bt() { return testing::shared_block_tools().get(); }

// The first result is the whole seconds of time plus residual, the second the fraction carried to
// the next block. For 18.75 with 0.75 the sum is 19.5, so 19 seconds and 0.5 left. The inputs are
// exact binary fractions, so no rounding error blurs the rows.
TEST(BlockAssembly, RoundTimestamp) {
  struct Row {
    double time, residual;
    std::uint64_t seconds;
    double left;
  };
  for (const Row& r : {Row{18.75, 0, 18, 0.75}, Row{18.75, 0.75, 19, 0.5}, Row{18.75, 0.25, 19, 0},
                       Row{0.5, 0.5, 1, 0}, Row{600, 0, 600, 0}}) {
    const auto [seconds, left] = simulator::round_timestamp(r.time, r.residual);
    EXPECT_EQ(seconds, r.seconds) << r.time << " + " << r.residual;
    EXPECT_DOUBLE_EQ(left, r.left) << r.time << " + " << r.residual;
  }
}

// A chain of twenty blocks whose farmer is a wallet tool.
struct Funded {
  // The members are initialised in the order written: the wallet first, then a puzzle hash from
  // it, then the chain that pays that hash. Moving blocks above farmer_ph would read the hash
  // before it is set.
  WalletTool farmer = bt().get_farmer_wallet_tool();
  bytes32 farmer_ph = farmer.get_new_puzzlehash();
  std::vector<FullBlock> blocks = bt().get_consecutive_blocks(
      20, {}, BlockGenerationOptions{.farmer_reward_puzzle_hash = farmer_ph, .genesis_timestamp = 1'700'000'000});
  std::vector<Coin> rewards() const {
    std::vector<Coin> out;
    for (const FullBlock& b : blocks) {
      // Only transaction blocks carry transactions_info, and reward claims sit there. Claims with
      // another puzzle hash are left out because this wallet could not sign for them.
      if (!b.transactions_info) continue;
      for (const Coin& c : b.transactions_info->reward_claims_incorporated) {
        if (c.puzzle_hash == farmer_ph) out.push_back(c);
      }
    }
    return out;
  }
};

TEST(BlockAssembly, TransactionsArePricedAsValidationPricesThem) {
  Funded f;
  const std::vector<Coin> coins = f.rewards();
  // The test spends coins[0] and later coins[1], so fewer than two rewards must stop it here,
  // before the indexing.
  ASSERT_GE(coins.size(), 2u);
  const bytes32 receiver(Bytes(32, 0x42));

  // The cost the block commits to is the cost a node computes again.
  const SpendBundle bundle = f.farmer.generate_signed_transaction(1000, receiver, coins[0], {}, 25);
  std::vector<FullBlock> blocks = bt().get_consecutive_blocks(
      1, f.blocks, BlockGenerationOptions{.transaction_data = bundle, .guarantee_transaction_block = true});
  const FullBlock& with = blocks.back();
  ASSERT_TRUE(with.transactions_generator);
  // Runs the block's own generator again, with no referenced generators and the block cost limit,
  // as a second source for the cost. The three costs compared below must agree: the one in
  // transactions_info, this one, and the one from compute_cost_test.
  const GeneratorResult rerun =
      run_block_generator(with.transactions_generator->bytes(), {},
                          static_cast<std::uint64_t>(bt().constants().MAX_BLOCK_COST_ZOBU.value()), LIMIT_STACK);
  ASSERT_FALSE(rerun.error);
  EXPECT_EQ(with.transactions_info->cost, rerun.conditions->cost);
  EXPECT_EQ(with.transactions_info->fees, 25u);
  EXPECT_EQ(simulator::compute_cost_test(BlockGenerator{*with.transactions_generator, {}, {}}, bt().constants(),
                                         with.height())
                .cost,
            rerun.conditions->cost);
  EXPECT_TRUE(testing::blocks_are_valid(bt().constants(), blocks));

  // Outputs above the inputs: the block claims no fees (it mints, which
  // body validation refuses).
  const std::vector<CoinSpend> minting = f.farmer.generate_unsigned_transaction(
      coins[1].amount.value() + 5, receiver, std::span(&coins[1], 1), {});
  // This extends f.blocks again, not the chain with the first spend, so the two cases do not
  // affect each other. The spend creates 5 more than coins[1] holds, and the fee must come out as
  // 0, not as a wrapped negative number.
  blocks = bt().get_consecutive_blocks(
      1, f.blocks,
      BlockGenerationOptions{.transaction_data = f.farmer.sign_transaction(minting), .guarantee_transaction_block = true});
  ASSERT_TRUE(blocks.back().transactions_generator);
  EXPECT_EQ(blocks.back().transactions_info->fees, 0u);

  // A generator that fails makes no block: a spend asserting an
  // announcement nobody makes.
  const Program asserts = Program::cons(
      Program::integer(1), Program::fromhex("ffff3dffa0" + bytes32(Bytes(32, 5)).to_string() + "8080"));
  // The coin's puzzle hash is the tree hash of the program revealed for it below. With a matching
  // reveal, the failure comes from the unmet announcement and not from a wrong puzzle.
  const Coin doomed{bytes32(Bytes(32, 1)), bytes32(asserts.get_tree_hash()), uint64(10)};
  const SpendBundle failing{
      {CoinSpend{doomed, SerializedProgram::from_program(asserts), SerializedProgram::fromhex("80")}},
      bls::G2Element()};
  try {
    bt().get_consecutive_blocks(1, f.blocks,
                                BlockGenerationOptions{.transaction_data = failing, .guarantee_transaction_block = true});
    // Reached only when no exception was thrown. FAIL records the failure and returns from the
    // test, it does not throw, so the handler below does not see it.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("ASSERT_ANNOUNCE_CONSUMED_FAILED"), std::string::npos) << e.what();
  }
}

TEST(BlockAssembly, RecordsAndUnfinishedForms) {
  const std::vector<FullBlock> blocks = bt().get_consecutive_blocks(
      40, {}, BlockGenerationOptions{.skip_slots = 1, .genesis_timestamp = 1'700'000'000});
  const simulator::LoadedBlocks loaded = simulator::load_block_list(blocks, bt().constants());
  ASSERT_EQ(loaded.records.size(), blocks.size());
  EXPECT_EQ(loaded.difficulty, bt().constants().DIFFICULTY_STARTING);
  EXPECT_EQ(loaded.records.last().header_hash, blocks.back().header_hash());

  bool overflow_seen = false, normal_with_slots_seen = false;
  for (const FullBlock& b : blocks) {
    // The unfinished form must keep the parts known before infusion: the unfinished reward chain
    // block and the transaction foliage. Only the list of finished sub-slots may differ, and only
    // for overflow blocks.
    const UnfinishedBlock u = simulator::make_unfinished_block(b, bt().constants());
    EXPECT_EQ(u.reward_chain_block, b.reward_chain_block.get_unfinished());
    EXPECT_EQ(u.foliage_transaction_block, b.foliage_transaction_block);
    const bool overflow = is_overflow_block(bt().constants(), b.reward_chain_block.signage_point_index);
    if (b.finished_sub_slots.empty()) continue;
    if (overflow) {
      overflow_seen = true;
      // An overflow block has its signage point in one sub-slot and is infused in the next, so the
      // last sub-slot end is not yet known to the unfinished form. With one finished sub-slot in
      // the block, the unfinished one lists none.
      EXPECT_EQ(u.finished_sub_slots.size() + 1, b.finished_sub_slots.size());
    } else {
      normal_with_slots_seen = true;
      EXPECT_EQ(u.finished_sub_slots, b.finished_sub_slots);
    }
  }
  // Without these two flags the loop would also pass on a chain that never reached one of its
  // branches.
  EXPECT_TRUE(overflow_seen);
  EXPECT_TRUE(normal_with_slots_seen);

  // A proof of space that does not verify.
  std::vector<FullBlock> broken(blocks.begin(), blocks.begin() + 5);
  // One flipped bit in a copy of the first five blocks is enough: load_block_list checks the proof
  // of space while it builds the records, and must throw.
  broken[3].reward_chain_block.proof_of_space.proof[5] ^= 0x01;
  EXPECT_THROW(simulator::load_block_list(broken, bt().constants()), ValueError);
}

TEST(BlockAssembly, SigningCallbacks) {
  const bls::G1Element stranger = bls::AugSchemeMPL::key_gen(Bytes(32, 3)).get_g1();
  try {
    bt().get_plot_signature(bytes32(), stranger);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Do not have key " + to_hex(stranger.to_bytes()));
  }
  const PoolTarget target{bytes32(Bytes(32, 9)), uint32(0)};
  // No pool key means no signature and no error, whereas an unknown key throws. Callers have to
  // tell the two apart.
  EXPECT_FALSE(bt().get_pool_key_signature(target, std::nullopt));
  EXPECT_THROW(bt().get_pool_key_signature(target, stranger), ValueError);
  const std::optional<bls::G2Element> sig = bt().get_pool_key_signature(target, bt().pool_pk());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(bls::AugSchemeMPL::verify(bt().pool_pk(), target.to_bytes(), *sig));
}

TEST(BlockAssembly, PlotsAreMadeOnceAndFollowTheirFiles) {
  testing::TempDir extra;
  testing::TestBlockTools tools;
  // The shared plots exist already: nothing is plotted again.
  const std::size_t shared = tools->expected_plots().size();
  EXPECT_EQ(shared, 20u);
  tools->add_plot_directory(extra.path());
  // The directory is added before plots are made in it, and extra is declared before tools so that
  // it is removed after them. The counts then run 20, 22 with both new plots, and 21 after one is
  // deleted.
  const simulator::NewPlotResult made = tools->new_plot({.path = extra.path()});
  EXPECT_TRUE(made.new_plot);
  const simulator::NewPlotResult again = tools->new_plot({.path = extra.path()});
  EXPECT_NE(again.plot_id, made.plot_id);  // the next number, the next key
  tools->refresh_plots();
  EXPECT_EQ(tools->plot_manager().plot_count(), shared + 2);
  tools->delete_plot(made.plot_id);
  EXPECT_EQ(tools->plot_manager().plot_count(), shared + 1);
  EXPECT_THROW(tools->delete_plot(made.plot_id), std::invalid_argument);
}

}  // namespace
}  // namespace morv
