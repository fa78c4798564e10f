// Parallel pre-validation through the chain state, once with every job
// inline and once on worker threads.

#include <gtest/gtest.h>

#include "full_node/node_chain.hpp"
#include "full_node/spending_chain.hpp"
#include "morv/consensus/multiprocess_validation.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {
namespace {

using testing::NodeChain;
using testing::SpendingChain;
using testing::spending_base_chain;
using testing::spending_constants;

// Results carry their error as a plain uint16, so expected codes are converted to that form for
// comparison.
uint16 code(Err e) { return uint16(static_cast<std::uint16_t>(e)); }

// The parameter goes straight to the node; by the suite's naming, true runs jobs inline and false
// on threads. Each test gets a fresh node, while the made chain is held by const reference and
// must be copied before any change.
class PreValidation : public ::testing::TestWithParam<bool> {
 protected:
  NodeChain node{spending_constants(), 2, GetParam()};
  const SpendingChain& made = spending_base_chain();

  // Blocks 0 to 9 with block 3 changed by `change`.
  std::vector<FullBlockPtr> ten_with_third(void (*change)(FullBlock&)) const {
    std::vector<FullBlockPtr> blocks = made.full_blocks(0, 10);
    // The block is copied, so the shared chain keeps its own. Index 3 equals height 3 only because
    // the range starts at 0.
    FullBlock third = made.block(3);
    change(third);
    blocks[3] = std::make_shared<const FullBlock>(std::move(third));
    return blocks;
  }
  // Asks the chain for the header hash of every given block. For a changed run, pass the changed
  // blocks, since their hashes may differ from the originals.
  bool none_cached(const std::vector<FullBlockPtr>& blocks) {
    return std::none_of(blocks.begin(), blocks.end(),
                        [&](const FullBlockPtr& b) { return node.chain().contains_block(b->header_hash()); });
  }
};

TEST_P(PreValidation, ChecksAChainInBatches) {
  const std::vector<FullBlockPtr> blocks = made.full_blocks();
  // Both passes use the same node, so the second relies on the first leaving no records behind.
  for (const bool signatures : {true, false}) {
    PreValidationOptions options;
    options.validate_signatures = signatures;
    options.batch_size = 3;
    const std::vector<PreValidationResult> results = node.pre_validate(blocks, options);
    ASSERT_EQ(results.size(), blocks.size());
    for (std::size_t h = 0; h < blocks.size(); ++h) {
      const PreValidationResult& r = results[h];
      // The streamed message is evaluated only when the check fails, so the error is dereferenced
      // only when there is one.
      EXPECT_FALSE(r.error) << h << " " << err_name(static_cast<Err>(r.error->value()));
      EXPECT_EQ(r.required_iters, made.blocks()[h].required_iters);
      const bool generator = blocks[h]->transactions_generator.has_value();
      EXPECT_EQ(r.npc_result.has_value(), generator);
      // Only blocks with a generator have their signature checked here.
      EXPECT_EQ(r.validated_signature, signatures && generator) << h;
    }
    // Nothing stays in the chain.
    EXPECT_TRUE(none_cached(blocks));
  }
}

// A refusal during the preparation on the loop answers with one result and
// leaves none of the run's records behind.
TEST_P(PreValidation, RefusesTheWholeRunForWhatTheLoopFinds) {
  // The node is still empty, so the parent of block 5 is not known to it.
  const std::vector<FullBlockPtr> unknown_parent = made.full_blocks(5, 10);
  std::vector<PreValidationResult> r = node.pre_validate(unknown_parent);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, code(Err::INVALID_PREV_BLOCK_HASH));

  // XOR with a nonzero value is certain to change the byte. Blocks 0 to 2 are unchanged and come
  // first, so the later none_cached() check also covers blocks ahead of the refused one.
  const std::vector<FullBlockPtr> bad_proof =
      ten_with_third([](FullBlock& b) { b.reward_chain_block.proof_of_space.proof[0] ^= 0x55; });
  r = node.pre_validate(bad_proof);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, code(Err::INVALID_POSPACE));
  EXPECT_TRUE(none_cached(bad_proof));

  // A weight proof whose summaries differ from the chain's.
  const std::vector<FullBlockPtr> blocks = made.full_blocks();
  // Summaries are gathered in height order from the maker's records. The assertion that the list
  // is not empty also guards the front() call further down.
  std::vector<SubEpochSummary> summaries;
  for (std::size_t h = 0; h < made.blocks().size(); ++h) {
    if (const auto& ses = made.maker().record(h).sub_epoch_summary_included) summaries.push_back(*ses);
  }
  ASSERT_FALSE(summaries.empty()) << "the chain reaches no summary";
  PreValidationOptions options;
  options.wp_summaries = summaries;
  r = node.pre_validate(blocks, options);
  // The unaltered list must pass first; this shows that the refusal below comes from the one
  // changed field.
  EXPECT_EQ(r.size(), blocks.size());
  EXPECT_FALSE(r.front().error);
  options.wp_summaries->front().num_blocks_overflow = uint8(options.wp_summaries->front().num_blocks_overflow.value() + 1);
  r = node.pre_validate(blocks, options);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, code(Err::INVALID_SUB_EPOCH_SUMMARY));
  EXPECT_TRUE(none_cached(blocks));
  // A summary beyond the weight proof's list is the caller's fault.
  options.wp_summaries->clear();
  EXPECT_THROW(node.pre_validate(blocks, options), std::out_of_range);
  // The clean-up has to happen on the exception path too, not just when an error result is
  // returned.
  EXPECT_TRUE(none_cached(blocks));
}

// What the workers find is per block: the others are unaffected.
TEST_P(PreValidation, WorkerFailuresStayWithTheirBlock) {
  const std::vector<FullBlockPtr> blocks = made.full_blocks(0, 10);
  // at() throws if none of the ten blocks has a generator, so the search cannot run past the end.
  std::size_t with_generator = 0;
  while (!blocks.at(with_generator)->transactions_generator) ++with_generator;
  // Results made beforehand are keyed by height. This one already holds an error, which must come
  // back as that block's result, with the NPCResult attached and no required_iters.
  std::map<uint32, NPCResult> npc_results;
  npc_results.emplace(blocks[with_generator]->height(),
                      NPCResult{code(Err::GENERATOR_RUNTIME_ERROR), std::nullopt, uint64(0)});
  std::vector<PreValidationResult> r = node.pre_validate(blocks, {}, npc_results);
  ASSERT_EQ(r.size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i == with_generator) {
      EXPECT_EQ(r[i].error, code(Err::GENERATOR_RUNTIME_ERROR));
      EXPECT_FALSE(r[i].required_iters);
      ASSERT_TRUE(r[i].npc_result);
      EXPECT_EQ(r[i].npc_result->error, code(Err::GENERATOR_RUNTIME_ERROR));
    } else {
      EXPECT_FALSE(r[i].error) << i;
    }
  }

  // A bad aggregate signature is the worker's finding too.
  std::vector<FullBlockPtr> bad_signature = blocks;
  // The vector copy shares its blocks with the original run, so the one to change is copied and
  // its pointer replaced.
  FullBlock changed = *blocks[with_generator];
  const Bytes seed(32, 7);
  // The signature is well formed but made with an unrelated key over an unrelated message, so it
  // is verification that has to turn it down.
  changed.transactions_info->aggregated_signature =
      bls::AugSchemeMPL::sign(bls::AugSchemeMPL::key_gen(seed), Bytes{1, 2, 3});
  bad_signature[with_generator] = std::make_shared<const FullBlock>(std::move(changed));
  // No options are passed, so this also relies on signatures being checked by default.
  r = node.pre_validate(bad_signature);
  ASSERT_EQ(r.size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(r[i].error, i == with_generator ? std::optional<uint16>(code(Err::BAD_AGGREGATE_SIGNATURE))
                                              : std::nullopt)
        << i;
  }
}

// An unfinished block's generator runs on a worker; a refused run is its
// code at cost 0.
TEST_P(PreValidation, RunsAnUnfinishedBlocksGenerator) {
  // In place of the first block with transactions.
  std::size_t h = 1;
  while (!made.block(h).transactions_generator) ++h;
  // Adds blocks 0 to h - 1, which puts the node just below the height of the unfinished block made
  // further down.
  node.add_all(made.full_blocks(0, h));
  // A generator that raises.
  const std::vector<Program> raise{Program::integer(8)};
  testing::BlockOptions options;
  options.transactions.generator = BlockGenerator{SerializedProgram::from_program(Program::list(raise)), {}, {}};
  options.transactions.priced = BlockTransactions::Priced{uint64(1'000'000), uint64(0)};
  const testing::MadeBlock made_block = made.fork(h).maker().make_block(options);
  const UnfinishedBlock& block = made_block.unfinished;
  ASSERT_TRUE(block.transactions_generator);

  // Called directly first: block and generator go in as bytes and the result comes back as bytes.
  // A generator failure is reported inside the NPCResult here, not thrown.
  const NPCResult npc = NPCResult::from_bytes(
      run_unfinished_block_generator(spending_constants(), block.to_bytes(), options.transactions.generator->to_bytes(),
                                     uint32(static_cast<std::uint32_t>(h))));
  ASSERT_TRUE(npc.error);
  // The failure must have a specific code, not the catch-all one.
  EXPECT_NE(npc.error, code(Err::UNKNOWN));
  EXPECT_EQ(npc.cost, uint64(0));
  EXPECT_FALSE(npc.conds);
  try {
    // The same block and generator through the chain: here the failure arrives as a
    // ConsensusError, which must carry the code found by the direct call. Reaching the next line
    // means nothing was thrown, so it has to fail the test itself.
    node.run(node.chain().run_generator(block.to_bytes(), *options.transactions.generator, uint32(static_cast<std::uint32_t>(h))));
    ADD_FAILURE() << "no failure";
  } catch (const ConsensusError& e) {
    EXPECT_EQ(code(e.code()), *npc.error);
  }
}

// Runs every PreValidation test once per executor; the lambda gives the two instances readable
// names in place of indices.
INSTANTIATE_TEST_SUITE_P(Executors, PreValidation, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Inline" : "Threads"; });

}  // namespace
}  // namespace morv
