// The light chain on header blocks of a block-tools chain: add_block's
// results, a heavier fork rewriting the height map, what survives a
// reopened database, and the fork points between two weight proofs.

#include "morv/wallet/node/wallet_blockchain.hpp"

#include <gtest/gtest.h>

#include "support/chain_check.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"
#include "wallet/filled_hash.hpp"
#include "wallet/node/wallet_node_fixture.hpp"
#include "morv/wallet/node/wallet_weight_proof_handler.hpp"

namespace morv::wallet {
namespace {

using testing::LightChain;

// Feeds header blocks of two generated chains, which share heights 0 to 20, into light chains and
// checks the peak, the height map and the stored sync state. The block vectors are built once and
// then only read, while tests that need a light chain open their own, so none depends on another
// having run. Weight proofs are assembled by hand from the same header blocks; the last test
// compares such proofs directly, without a light chain.
const ConsensusConstants& constants() { return morv::testing::shared_block_tools()->constants(); }

// A main chain of 40 blocks and a heavier fork of it from height 20.
struct Chains {
  // Starts at height 0, so an index here is also a height. In `fork`, index i is height 21 + i.
  std::vector<HeaderBlock> main;
  std::vector<HeaderBlock> fork;  // heights 21 on
};

// The function-local static is built on the first call, and later calls return the same vectors.
const Chains& chains() {
  static const Chains c = [] {
    simulator::BlockTools& bt = *morv::testing::shared_block_tools();
    const std::vector<FullBlock> main = morv::testing::cached_test_chain(bt, {.num_blocks = 40, .transactions = false});
    // Takes 21 blocks, heights 0 to 20, which makes 20 the last height common to both chains.
    std::vector<FullBlock> prefix(main.begin(), main.begin() + 21);
    simulator::BlockGenerationOptions options;
    // A seed of its own makes the blocks generated on the shared prefix differ from those of the
    // main chain.
    options.seed = Bytes{'f', 'o', 'r', 'k'};
    // 25 blocks on top of 21 reach height 45, six past the main chain's tip at 39, which gives the
    // fork room to become heavier.
    const std::vector<FullBlock> forked = bt.get_consecutive_blocks(25, prefix, options);
    Chains out;
    for (const FullBlock& b : main) out.main.push_back(morv::testing::header_block_of(b, main));
    for (std::size_t i = 21; i < forked.size(); ++i)
      out.fork.push_back(morv::testing::header_block_of(forked[i], forked));
    return out;
  }();
  return c;
}

TEST(WalletBlockchainTest, AddBlockResults) {
  LightChain lc(constants());
  const auto& main = chains().main;
  auto add = [&](const HeaderBlock& b) { return lc.run(lc.chain->add_block(b)); };

  EXPECT_EQ(add(main[0]).result, AddBlockResult::NEW_PEAK);
  EXPECT_EQ(add(main[0]).result, AddBlockResult::ALREADY_HAVE_BLOCK);
  // Only height 0 has been added, so the parent at height 4 is unknown. The block must not be
  // stored either, as the next check shows.
  EXPECT_EQ(add(main[5]).result, AddBlockResult::DISCONNECTED_BLOCK);
  EXPECT_FALSE(lc.chain->contains_block(main[5].header_hash()));

  // A block whose foliage was changed no longer carries a valid signature.
  HeaderBlock tampered = main[1];
  // Height 1 is chosen because its parent is already the peak, so the rejection cannot come from a
  // missing parent.
  tampered.foliage.foliage_block_data.extension_data = testing::filled(1);
  const WalletBlockchain::AddResult bad = add(tampered);
  EXPECT_EQ(bad.result, AddBlockResult::INVALID_BLOCK);
  EXPECT_TRUE(bad.error.has_value());

  // Starting again at height 1 also shows that the rejected copy left nothing behind that blocks
  // the genuine one.
  for (std::size_t i = 1; i < main.size(); ++i) ASSERT_EQ(add(main[i]).result, AddBlockResult::NEW_PEAK) << i;
  EXPECT_EQ(lc.chain->get_peak_height()->value(), 39u);
  ASSERT_TRUE(lc.chain->get_peak());
  EXPECT_EQ(lc.chain->get_peak()->header_hash, main.back().header_hash());
  EXPECT_GT(lc.chain->get_latest_timestamp().value(), 0u);

  // The fork is lighter until it passes the main chain's weight.
  const auto& fork = chains().fork;
  std::size_t i = 0;
  // A fork block of equal weight is still an orphan: a tie leaves the present peak in place. The
  // loop stops at the first block that is strictly heavier, without adding it.
  for (; i < fork.size() && fork[i].weight() <= main.back().weight(); ++i)
    ASSERT_EQ(add(fork[i]).result, AddBlockResult::ADDED_AS_ORPHAN) << i;
  // Guards the indexing below: the fork must outgrow the main chain within its 25 blocks.
  ASSERT_LT(i, fork.size());
  EXPECT_EQ(add(fork[i]).result, AddBlockResult::NEW_PEAK);
  // The height map now follows the fork above 20 and stops at its peak.
  EXPECT_EQ(lc.chain->height_to_hash(uint32(20)), main[20].header_hash());
  // Blocks 0 to i are the ones added so far. Those before i came in as orphans and must be mapped
  // now that their branch has won.
  for (std::size_t j = 0; j <= i; ++j)
    EXPECT_EQ(lc.chain->height_to_hash(fork[j].height()), fork[j].header_hash()) << j;
  EXPECT_EQ(lc.chain->get_peak_block()->header_hash(), fork[i].header_hash());
  // A fork with heavier blocks can win below height 39, and the main chain's entry there must then
  // be gone. If the fork's peak is at 39 or higher, that height belongs to the fork and there is
  // nothing to check.
  if (fork[i].height().value() < 39) {
    EXPECT_FALSE(lc.chain->contains_height(uint32(39)));
  }
}

TEST(WalletBlockchainTest, ReopenedDatabaseKeepsPeakSyncedHeightAndDifficulty) {
  LightChain lc(constants());
  const auto& main = chains().main;
  for (const HeaderBlock& b : main) ASSERT_EQ(lc.run(lc.chain->add_block(b)).result, AddBlockResult::NEW_PEAK);
  lc.run(lc.chain->set_finished_sync_up_to(30));
  // Lower without a rollback: kept; negative with one: kept; lower with one:
  // lowered.
  lc.run(lc.chain->set_finished_sync_up_to(20));
  EXPECT_EQ(lc.chain->get_finished_sync_up_to(), 30u);
  lc.run(lc.chain->set_finished_sync_up_to(-1, true));
  EXPECT_EQ(lc.chain->get_finished_sync_up_to(), 30u);
  lc.run(lc.chain->set_finished_sync_up_to(25, true));
  EXPECT_EQ(lc.chain->get_finished_sync_up_to(), 25u);
  // Read before reopening, to compare with the values loaded from the database.
  const uint64 difficulty = lc.chain->difficulty();
  const uint64 ssi = lc.chain->sub_slot_iters();

  lc.reopen();
  EXPECT_EQ(lc.chain->get_finished_sync_up_to(), 25u);
  // The peak block comes back from the database even though no block record does.
  ASSERT_TRUE(lc.chain->get_peak_block());
  EXPECT_EQ(lc.chain->get_peak_block()->header_hash(), main.back().header_hash());
  EXPECT_EQ(lc.chain->difficulty(), difficulty);
  EXPECT_EQ(lc.chain->sub_slot_iters(), ssi);
  // Records are not kept: the next block is disconnected.
  EXPECT_EQ(lc.chain->block_record_count(), 0u);
}

TEST(WalletBlockchainTest, AWeightProofNoHeavierThanThePeakIsIgnored) {
  LightChain lc(constants());
  const auto& main = chains().main;
  for (const HeaderBlock& b : main) ASSERT_EQ(lc.run(lc.chain->add_block(b)).result, AddBlockResult::NEW_PEAK);
  const uint64 timestamp = lc.chain->get_latest_timestamp();
  WeightProof proof;
  // The window ends in the current peak, so the proof is exactly as heavy as the chain. This is
  // the boundary case: equal weight does not replace anything.
  proof.recent_chain_data = {main[38], main[39]};
  std::vector<BlockRecord> records = {lc.chain->block_record(main[38].header_hash()),
                                      lc.chain->block_record(main[39].header_hash())};
  lc.run(lc.chain->new_valid_weight_proof(proof, records));
  EXPECT_FALSE(lc.chain->synced_weight_proof());
  EXPECT_EQ(lc.chain->get_latest_timestamp(), timestamp);
  EXPECT_EQ(lc.chain->get_peak_block()->header_hash(), main.back().header_hash());
}

TEST(WalletBlockchainTest, AWeightProofSetsPeakRecordsAndSurvivesReopen) {
  LightChain lc(constants());
  const auto& main = chains().main;
  // Records as a validated proof yields them: from a chain that holds them.
  LightChain source(constants());
  // `lc` itself receives no blocks, so the peak, height map and difficulty checked below can come
  // only from the proof and its records.
  for (const HeaderBlock& b : main) source.run(source.chain->add_block(b));
  WeightProof proof;
  std::vector<BlockRecord> records;
  // Covers heights 30 to 39 and fills both vectors in step, one record for each header block in
  // the same order.
  for (std::size_t i = 30; i < main.size(); ++i) {
    proof.recent_chain_data.push_back(main[i]);
    records.push_back(source.chain->block_record(main[i].header_hash()));
  }
  lc.run(lc.chain->new_valid_weight_proof(proof, records));
  ASSERT_TRUE(lc.chain->synced_weight_proof());
  EXPECT_EQ(lc.chain->get_peak_block()->header_hash(), main.back().header_hash());
  // The oldest block of the window is mapped too, not just the peak.
  EXPECT_EQ(lc.chain->height_to_hash(uint32(30)), main[30].header_hash());
  EXPECT_EQ(lc.chain->difficulty(), source.chain->difficulty());
  EXPECT_EQ(lc.chain->sub_slot_iters(), source.chain->sub_slot_iters());
  lc.reopen();
  ASSERT_TRUE(lc.chain->synced_weight_proof());
  // Compares by value: the whole proof must survive being written and read back.
  EXPECT_EQ(*lc.chain->synced_weight_proof(), proof);
}

// Proofs made of summaries (reward-chain hash tag, overflow count) and a
// recent window of main or fork header blocks.
WeightProof proof_of(std::vector<std::pair<std::uint8_t, std::uint8_t>> summaries,
                     std::vector<HeaderBlock> recent) {
  WeightProof p;
  for (const auto& [tag, overflow] : summaries) {
    // Fields other than the two set here keep their defaults, so summaries differ only in tag or
    // overflow.
    SubEpochData d;
    d.reward_chain_hash = testing::filled(tag);
    d.num_blocks_overflow = uint8(overflow);
    p.sub_epochs.push_back(d);
  }
  p.recent_chain_data = std::move(recent);
  return p;
}

// Half open: slice(main, 10, 30) gives heights 10 to 29. It needs from <= to <= v.size(), as the
// iterators are not checked.
std::vector<HeaderBlock> slice(const std::vector<HeaderBlock>& v, std::size_t from, std::size_t to) {
  return std::vector<HeaderBlock>(v.begin() + from, v.begin() + to);
}

TEST(WalletBlockchainTest, ForkPointsOfTwoProofs) {
  const auto& main = chains().main;
  // Heights 15 to 20 of the main chain followed by 21 to 30 of the fork, a window that runs across
  // the split.
  std::vector<HeaderBlock> forked = slice(main, 15, 21);
  forked.insert(forked.end(), chains().fork.begin(), chains().fork.begin() + 10);
  // Expected fork points are multiples of this constant plus an overflow, so they follow the test
  // constants.
  const std::uint32_t seb = constants().SUB_EPOCH_BLOCKS.value();

  struct Case {
    const char* name;
    std::optional<WeightProof> old_proof;
    WeightProof new_proof;
    std::uint32_t fork_point;
    std::size_t ses_idx;
  };
  // Overlapping windows are settled by their blocks: 10-29 and 20-39 agree up to 29. Without
  // overlap the summaries decide: three shared ones give 3 * seb plus the overflow 7 of the new
  // proof's fourth. The summary index is a separate result: the shorter new proof has fork point
  // seb + 5 but index 0.
  const std::vector<Case> cases = {
      {"no old proof", std::nullopt, proof_of({{1, 0}, {2, 3}}, slice(main, 30, 40)), 0, 0},
      {"overlapping windows agree up to the old tip", proof_of({{1, 0}, {2, 3}}, slice(main, 10, 30)),
       proof_of({{1, 0}, {2, 3}, {3, 0}}, slice(main, 20, 40)), 29, 1},
      {"overlapping windows fork at 20", proof_of({{1, 0}, {2, 3}}, slice(main, 10, 35)),
       proof_of({{1, 0}, {2, 3}}, forked), 20, 1},
      {"three shared summaries then the fourth's overflow",
       proof_of({{1, 0}, {2, 1}, {3, 2}, {4, 4}, {5, 0}}, slice(main, 30, 40)),
       proof_of({{1, 0}, {2, 1}, {3, 2}, {9, 7}, {8, 0}}, slice(main, 0, 10)), 3 * seb + 7, 3},
      {"the new proof's last summary is not compared", proof_of({{1, 0}, {2, 5}}, slice(main, 30, 40)),
       proof_of({{1, 0}, {2, 5}}, slice(main, 0, 10)), seb + 5, 1},
      {"a shorter new proof that agrees", proof_of({{1, 0}, {2, 5}, {3, 0}}, slice(main, 30, 40)),
       proof_of({{1, 0}, {2, 5}}, slice(main, 0, 10)), seb + 5, 0},
      {"nothing shared", proof_of({{1, 0}, {2, 5}}, slice(main, 30, 40)),
       proof_of({{7, 0}, {2, 5}}, slice(main, 0, 10)), 0, 0},
  };
  for (const Case& c : cases) {
    // A null pointer stands for having no old proof; otherwise it points into the case, which
    // outlives both calls.
    const WeightProof* old_proof = c.old_proof ? &*c.old_proof : nullptr;
    EXPECT_EQ(get_wp_fork_point(constants(), old_proof, c.new_proof), c.fork_point) << c.name;
    EXPECT_EQ(get_fork_ses_idx(old_proof, c.new_proof), c.ses_idx) << c.name;
  }
}

}  // namespace
}  // namespace morv::wallet
