// The chain state on chains of the block tools: standard transactions
// signed by the farmer's wallet, a generator that references an earlier
// one, and a fork that spends the same coin as the chain it replaces.

#include <gtest/gtest.h>

#include "full_node/node_chain.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv {
namespace {

using simulator::BlockGenerationOptions;
using testing::NodeChain;

// Copies the blocks from index `from` to the end into shared pointers. A chain built from genesis
// has index equal to height, so passing the length of a shared prefix leaves just the blocks above
// the fork.
std::vector<FullBlockPtr> pointers(const std::vector<FullBlock>& blocks, std::size_t from = 0) {
  std::vector<FullBlockPtr> out;
  for (std::size_t i = from; i < blocks.size(); ++i) out.push_back(std::make_shared<const FullBlock>(blocks[i]));
  return out;
}

TEST(BlockchainOnBlockTools, SignedSpendsReferencesAndAReorganisation) {
  simulator::BlockTools& bt = *testing::shared_block_tools();
  const ConsensusConstants& constants = bt.constants();
  simulator::WalletTool farmer = bt.get_farmer_wallet_tool();
  const bytes32 farmer_ph = farmer.get_new_puzzlehash();
  const bytes32 receiver = testing::make_wallet_tool(constants).get_new_puzzlehash();

  std::vector<FullBlock> common = bt.get_consecutive_blocks(
      4, {},
      BlockGenerationOptions{.farmer_reward_puzzle_hash = farmer_ph, .guarantee_transaction_block = true,
                             .genesis_timestamp = testing::kTestChainGenesisTimestamp});
  // Picks the coin by looking at the chain it is given: once a spend is in a block, the next call
  // on the longer chain finds another coin, while two calls on the same chain find the same one.
  const auto spend_first = [&](const std::vector<FullBlock>& chain) {
    return farmer.generate_signed_transaction(1000, receiver, testing::unspent_reward_coins(chain, farmer_ph).at(0));
  };
  common = bt.get_consecutive_blocks(
      1, std::move(common), BlockGenerationOptions{.transaction_data = spend_first(common), .guarantee_transaction_block = true});
  // Four blocks, then one: the generator to be referenced sits at height 4.
  const uint32 plain_height = common.back().height();
  BlockGenerationOptions referencing{.transaction_data = spend_first(common), .guarantee_transaction_block = true};
  referencing.previous_generator = std::vector<uint32>{plain_height};
  common = bt.get_consecutive_blocks(1, std::move(common), referencing);
  ASSERT_EQ(common.back().transactions_generator_ref_list, std::vector<uint32>{plain_height});

  // Both branches spend the same coin.
  const SpendBundle losing_spend = spend_first(common);
  // `common` now holds 6 blocks, heights 0 to 5, so this branch ends at height 8 and the winning
  // one at 11. The different seeds keep the branches apart.
  std::vector<FullBlock> losing = bt.get_consecutive_blocks(
      3, common, BlockGenerationOptions{.transaction_data = losing_spend, .seed = Bytes{'l'}, .guarantee_transaction_block = true});
  std::vector<FullBlock> winning = bt.get_consecutive_blocks(
      6, common, BlockGenerationOptions{.transaction_data = spend_first(common), .seed = Bytes{'w'}, .guarantee_transaction_block = true});

  NodeChain node(constants);
  for (const AddBlockOutcome& o : node.add_all(pointers(losing))) {
    ASSERT_EQ(o.result, AddBlockResult::NEW_PEAK) << (o.error ? err_name(*o.error) : "");
  }
  const bytes32 spent = losing_spend.coin_spends.at(0).coin.name();
  // The spend went into the first block above the fork, whose height equals the length of
  // `common`, 6.
  EXPECT_EQ(node.run(node.coin_store().get_coin_record(spent))->spent_block_index.value(), common.size());

  const auto outcomes = node.add_all(pointers(winning, common.size()));
  // Just the last outcome must be a new peak, since a fork block that does not yet outweigh the
  // losing peak leaves that peak in place.
  EXPECT_EQ(outcomes.back().result, AddBlockResult::NEW_PEAK);
  // An error here would mean that the coin still counted as spent by the losing branch.
  for (const AddBlockOutcome& o : outcomes) EXPECT_FALSE(o.error) << err_name(*o.error);
  EXPECT_EQ(node.chain().get_peak()->header_hash, winning.back().header_hash());

  // This node never sees the losing branch, so equal coins and main chains show that the
  // reorganisation left nothing of it behind.
  NodeChain fresh(constants);
  fresh.add_all(pointers(winning));
  EXPECT_EQ(node.coins(), fresh.coins());
  EXPECT_EQ(node.main_chain(), fresh.main_chain());
}

}  // namespace
}  // namespace morv
