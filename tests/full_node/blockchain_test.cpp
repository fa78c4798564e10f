#include "morv/full_node/blockchain.hpp"

#include <gtest/gtest.h>

#include "full_node/node_chain.hpp"
#include "full_node/spending_chain.hpp"
#include "morv/util/exceptions.hpp"

namespace morv {
namespace {

using testing::NodeChain;
using testing::SpendingChain;
using testing::spending_constants;

const SpendingChain& base_chain() { return testing::spending_base_chain(); }

std::size_t count_spent(const std::vector<CoinRecord>& coins) {
  return static_cast<std::size_t>(std::count_if(coins.begin(), coins.end(), [](const CoinRecord& r) { return r.spent(); }));
}

TEST(Blockchain, AddsAChainAndKeepsItAcrossARestart) {
  const SpendingChain& made = base_chain();
  NodeChain node(spending_constants());
  const auto outcomes = node.add_all(made.full_blocks());
  for (std::size_t h = 0; h < outcomes.size(); ++h) {
    ASSERT_EQ(outcomes[h].result, AddBlockResult::NEW_PEAK) << h;
    // Each block extends the peak: nothing is rolled back, and the summary
    // holds this block's generator outcome and reward coins alone.
    const StateChangeSummary& summary = *outcomes[h].state_change_summary;
    const FullBlock& block = made.block(h);
    EXPECT_EQ(summary.fork_height, uint32(h == 0 ? 0 : h - 1));
    EXPECT_TRUE(summary.rolled_back_records.empty());
    EXPECT_EQ(summary.new_npc_results.size(), block.transactions_generator ? 1u : 0u);
    EXPECT_EQ(summary.new_rewards,
              block.transactions_info ? block.transactions_info->reward_claims_incorporated : std::vector<Coin>{});
  }
  const uint32 peak_height(static_cast<std::uint32_t>(made.blocks().size() - 1));
  EXPECT_EQ(node.chain().get_peak_height(), peak_height);
  const std::vector<CoinRecord> coins = node.coins();
  EXPECT_GT(count_spent(coins), 4u);
  // Every coin the wallet holds is unspent on the chain.
  for (const Coin& c : made.wallet()) {
    const auto r = node.run(node.coin_store().get_coin_record(c.name()));
    ASSERT_TRUE(r) << c.name();
    EXPECT_FALSE(r->spent());
  }
  EXPECT_EQ(node.add(std::make_shared<const FullBlock>(made.block(5)), PreValidationResult{}).result,
            AddBlockResult::ALREADY_HAVE_BLOCK);

  const std::vector<bytes32> main_chain = node.main_chain();
  node.reopen();
  EXPECT_EQ(node.chain().get_peak_height(), peak_height);
  EXPECT_EQ(node.main_chain(), main_chain);
  EXPECT_EQ(node.coins(), coins);
}

TEST(Blockchain, KeepsThePeakAgainstBlocksNoHeavier) {
  const SpendingChain& made = base_chain();
  NodeChain node(spending_constants());
  node.add_all(made.full_blocks());
  const BlockRecord peak = *node.chain().get_peak();

  // A sibling of the peak weighs the same; a genesis block of another
  // chain starts over from nothing.
  SpendingChain sibling = made.fork(made.blocks().size() - 1);
  sibling.add(2, Bytes{0x51});
  SpendingChain other = made.fork(0);
  other.add(0, Bytes{0x52});
  for (const FullBlockPtr& block : {sibling.full_blocks().back(), other.full_blocks().front()}) {
    ASSERT_NE(block->header_hash(), made.block(block->height().value()).header_hash());
    const auto outcome = node.add_all({block}).at(0);
    EXPECT_EQ(outcome.result, AddBlockResult::ADDED_AS_ORPHAN);
    EXPECT_FALSE(outcome.state_change_summary);
    EXPECT_TRUE(node.chain().contains_block(block->header_hash()));
    EXPECT_EQ(node.chain().get_peak()->header_hash, peak.header_hash);
  }
}

// The refusals that need no validation, in the order add_block checks them.
TEST(Blockchain, RefusesBlocksItCannotPlace) {
  const SpendingChain& made = base_chain();
  NodeChain node(spending_constants());
  node.add_all(made.full_blocks(0, 6));
  const auto pre = [&](std::size_t h) { return node.pre_validate({made.full_blocks().at(h)}).at(0); };
  const PreValidationResult good = pre(6);

  // Block 7's parent is not known.
  AddBlockOutcome o = node.add(made.full_blocks().at(7), good);
  EXPECT_EQ(o.result, AddBlockResult::DISCONNECTED_BLOCK);
  EXPECT_EQ(o.error, Err::INVALID_PREV_BLOCK_HASH);
  // Block 6 claiming height 7.
  FullBlock high = made.block(6);
  high.reward_chain_block.height = uint32(7);
  o = node.add(std::make_shared<const FullBlock>(high), good);
  EXPECT_EQ(o.result, AddBlockResult::INVALID_BLOCK);
  EXPECT_EQ(o.error, Err::INVALID_HEIGHT);
  // What pre-validation refused.
  PreValidationResult refused = good;
  refused.error = uint16(static_cast<std::uint16_t>(Err::INVALID_POSPACE));
  o = node.add(made.full_blocks().at(6), refused);
  EXPECT_EQ(o.result, AddBlockResult::INVALID_BLOCK);
  EXPECT_EQ(o.error, Err::INVALID_POSPACE);
  EXPECT_FALSE(node.chain().contains_block(made.block(6).header_hash()));
  // None of these left a trace: the block is added as if never seen.
  EXPECT_EQ(node.add(made.full_blocks().at(6), good).result, AddBlockResult::NEW_PEAK);
  EXPECT_EQ(node.add(made.full_blocks().at(6), good).result, AddBlockResult::ALREADY_HAVE_BLOCK);
}

TEST(Blockchain, QueriesOfTheChainState) {
  const SpendingChain& made = base_chain();
  NodeChain node(spending_constants());
  node.add_all(made.full_blocks());
  Blockchain& chain = node.chain();

  // Up to height 2 the next block has the starting values, whatever the
  // records say.
  for (std::size_t h = 0; h <= 2; ++h) {
    const bytes32 hash = made.block(h).header_hash();
    EXPECT_EQ(chain.get_next_difficulty(hash, false), spending_constants().DIFFICULTY_STARTING);
    EXPECT_EQ(chain.get_next_slot_iters(hash, true), spending_constants().SUB_SLOT_ITERS_STARTING);
  }

  // The heights read in batches come back in the order asked.
  std::vector<uint32> heights;
  for (std::uint32_t h = static_cast<std::uint32_t>(made.blocks().size()); h-- > 0;) heights.push_back(uint32(h));
  const std::vector<BlockRecord> records = node.run(chain.get_block_records_at(heights));
  ASSERT_EQ(records.size(), heights.size());
  for (std::size_t i = 0; i < heights.size(); ++i) EXPECT_EQ(records[i].height, heights[i]);
  EXPECT_THROW(node.run(chain.get_block_records_at({uint32(1000)})), ValueError);

  // Header blocks carry the filters of what the coin store recorded.
  const std::uint32_t tx_height = [&] {
    for (std::uint32_t h = 1;; ++h) {
      if (made.block(h).transactions_generator) return h;
    }
  }();
  const auto headers = node.run(chain.get_header_blocks_in_range(uint32(tx_height), uint32(tx_height)));
  ASSERT_EQ(headers.size(), 1u);
  const HeaderBlock& header = headers.begin()->second;
  EXPECT_EQ(std_hash(ByteSpan(header.transactions_filter)), header.foliage_transaction_block->filter_hash);

  // An outside roll-back of the main chain: the peak height follows it.
  node.run(node.block_store().rollback(10));
  chain.set_peak_height(uint32(10));
  EXPECT_EQ(chain.get_peak()->header_hash, made.block(10).header_hash());
  EXPECT_FALSE(chain.contains_height(uint32(11)));
}

TEST(Blockchain, ForgetsSeenCompactProofsPastTheirBound) {
  NodeChain node(spending_constants());
  Blockchain& chain = node.chain();
  const VDFInfo info{bytes32(), uint64(1), ClassgroupElement()};
  for (std::uint32_t h = 0; h <= Blockchain::kMaxSeenCompactProofs; ++h) {
    ASSERT_FALSE(chain.seen_compact_proofs(info, uint32(h)));
  }
  EXPECT_TRUE(chain.seen_compact_proofs(info, uint32(0)));
  // With 10001 held, a new pair clears the set before it is added.
  EXPECT_FALSE(chain.seen_compact_proofs(info, uint32(1u << 20)));
  EXPECT_TRUE(chain.seen_compact_proofs(info, uint32(1u << 20)));
  EXPECT_FALSE(chain.seen_compact_proofs(info, uint32(0)));
}

// The record cache keeps BLOCKS_CACHE_SIZE heights below the peak; warmup
// brings older ones back for a fork.
TEST(Blockchain, EvictsAndWarmsUpRecords) {
  ConsensusConstants constants = spending_constants();
  constants.BLOCKS_CACHE_SIZE = decltype(constants.BLOCKS_CACHE_SIZE)(10);
  const SpendingChain& made = base_chain();
  NodeChain node(constants);
  node.add_all(made.full_blocks());
  Blockchain& chain = node.chain();
  const std::size_t peak = made.blocks().size() - 1;
  chain.clean_block_records();
  for (std::size_t h = 0; h <= peak; ++h) {
    EXPECT_EQ(chain.contains_block(made.block(h).header_hash()), h > peak - 10) << h;
  }
  node.run(chain.warmup(uint32(20)));
  for (std::size_t h = 10; h <= 20; ++h) EXPECT_TRUE(chain.contains_block(made.block(h).header_hash())) << h;
  EXPECT_FALSE(chain.contains_block(made.block(9).header_hash()));
  // A restart loads the same window.
  node.reopen();
  EXPECT_FALSE(node.chain().contains_block(made.block(peak - 11).header_hash()));
  EXPECT_TRUE(node.chain().contains_block(made.block(peak - 10).header_hash()));
}

TEST(Blockchain, RecentRewardChallengesAndSubSlots) {
  const SpendingChain& made = base_chain();
  NodeChain node(spending_constants());
  node.add_all(made.full_blocks());
  Blockchain& chain = node.chain();

  const auto challenges = chain.get_recent_reward_challenges();
  ASSERT_FALSE(challenges.empty());
  EXPECT_LE(challenges.size(), 2u * spending_constants().MAX_SUB_SLOT_BLOCKS.value());
  for (std::size_t i = 1; i < challenges.size(); ++i) EXPECT_LE(challenges[i - 1].second, challenges[i].second);
  // The peak's parent is the newest block listed.
  const BlockRecord parent = chain.block_record(chain.get_peak()->prev_hash);
  EXPECT_TRUE(std::any_of(challenges.begin(), challenges.end(),
                          [&](const auto& c) { return c.first == parent.reward_infusion_new_challenge; }));

  // A block that starts a sub-slot has its infusion point in the last
  // sub-slot it finished.
  for (std::size_t h = 1; h < made.blocks().size(); ++h) {
    const FullBlock& b = made.block(h);
    if (b.finished_sub_slots.empty() || made.maker().record(h).overflow) continue;
    const auto slots = node.run(chain.get_sp_and_ip_sub_slots(b.header_hash()));
    ASSERT_TRUE(slots);
    EXPECT_FALSE(slots->first);
    EXPECT_EQ(slots->second, b.finished_sub_slots.back());
    break;
  }
  EXPECT_FALSE(node.run(chain.get_sp_and_ip_sub_slots(bytes32())));
}

uint128 weight_of(const SpendingChain& c) { return c.maker().chain().get_peak()->weight; }

// A chain that leaves the base chain below `fork_at` and outweighs
// `rival`, with other blocks and other spends.
SpendingChain heavier_fork(const SpendingChain& base, std::size_t fork_at, const SpendingChain& rival) {
  SpendingChain fork = base.fork(fork_at);
  while (fork.blocks().size() <= rival.blocks().size() || weight_of(fork) <= weight_of(rival)) {
    fork.add(2, Bytes{0x5e}, 1);
  }
  return fork;
}

class Reorganisation : public ::testing::TestWithParam<std::size_t> {};

// A node that saw the losing chain first ends with the coin set, main chain
// and side files of a node that only ever saw the winning chain.
TEST_P(Reorganisation, EndsWhereTheWinningChainAloneLeads) {
  const std::size_t depth = GetParam();
  const std::size_t fork_at = 20;  // blocks both chains share
  SpendingChain losing = base_chain().fork(fork_at);
  losing.add_blocks(depth);
  const SpendingChain winning = heavier_fork(base_chain(), fork_at, losing);

  NodeChain node(spending_constants());
  node.add_all(losing.full_blocks());
  ASSERT_EQ(node.chain().get_peak()->header_hash, losing.blocks().back().block.header_hash());
  const std::vector<CoinRecord> before = node.coins();

  const auto outcomes = node.add_all(winning.full_blocks(fork_at));
  const auto first_peak = std::find_if(outcomes.begin(), outcomes.end(),
                                       [](const AddBlockOutcome& o) { return o.result == AddBlockResult::NEW_PEAK; });
  ASSERT_NE(first_peak, outcomes.end());
  for (auto it = outcomes.begin(); it != first_peak; ++it) EXPECT_EQ(it->result, AddBlockResult::ADDED_AS_ORPHAN);
  const StateChangeSummary& summary = *first_peak->state_change_summary;
  EXPECT_EQ(summary.fork_height, uint32(fork_at - 1));
  EXPECT_EQ(summary.peak.height.value(), fork_at + (first_peak - outcomes.begin()));
  // What the losing chain did above the fork is undone.
  std::size_t losing_spends = 0;
  for (std::size_t h = fork_at; h < losing.blocks().size(); ++h) {
    losing_spends += losing.blocks()[h].inputs.transactions.removals.size() * (losing.block(h).transactions_generator ? 1 : 0);
  }
  EXPECT_GE(summary.rolled_back_records.size(), losing_spends);
  std::size_t winning_generators = 0;
  for (std::size_t h = fork_at; h <= summary.peak.height.value(); ++h) {
    winning_generators += winning.block(h).transactions_generator ? 1 : 0;
  }
  EXPECT_EQ(summary.new_npc_results.size(), winning_generators);

  NodeChain fresh(spending_constants());
  fresh.add_all(winning.full_blocks());
  const std::vector<CoinRecord> coins = node.coins();
  EXPECT_NE(coins, before);
  EXPECT_EQ(coins, fresh.coins());
  EXPECT_EQ(node.main_chain(), fresh.main_chain());
  node.reopen();
  EXPECT_EQ(node.coins(), coins);
  EXPECT_EQ(node.main_chain(), fresh.main_chain());
  EXPECT_EQ(node.chain().get_peak_height(), fresh.chain().get_peak_height());
}

INSTANTIATE_TEST_SUITE_P(Depths, Reorganisation, ::testing::Values(1, 10, 100));

}  // namespace
}  // namespace morv
