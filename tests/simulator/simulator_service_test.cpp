// The simulator as its users meet it: an in-process simulator service on
// loopback TLS, driven through its RPC server with the typed client.
#include <gtest/gtest.h>

#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/simulator/simulator_rpc_client.hpp"
#include "support/service_scopes.hpp"
#include "support/test_block_tools.hpp"

namespace morv {
namespace {

using simulator::SimulatorFullNodeRpcClient;
using testing::run_task;

class SimulatorTest : public ::testing::Test {
 protected:
  SimulatorTest()
      : sim(io, *testing::shared_block_tools(), testing::shared_block_tools()->constants(), {.simulator = true}),
        client(rpc::RpcClient::create(sim.root(), sim.config(), sim.rpc_port())) {}

  template <class T>
  T run(async::Task<T> task) {
    return run_task(io, std::move(task));
  }
  // The text of the route failure `call` ends with; empty when it succeeds.
  template <class Call>
  std::string route_error(Call call) {
    try {
      run(call());
    } catch (const rpc::RpcCallError& e) {
      return e.response().at("error").as_string();
    }
    return "";
  }
  std::uint32_t peak_height() { return sim.node().blockchain().get_peak_height().value().value(); }
  std::vector<FullBlock> all_blocks() { return run(client.get_all_blocks()); }

  boost::asio::io_context io{1};
  testing::FullNodeScope sim;
  SimulatorFullNodeRpcClient client;
  simulator::WalletTool wallet = testing::make_wallet_tool();
};

TEST_F(SimulatorTest, FarmsBlocksOnRequest) {
  const bytes32 ph = wallet.get_new_puzzlehash();
  EXPECT_TRUE(all_blocks().empty());
  // The first request makes the genesis block, then the block asked for.
  EXPECT_EQ(run(client.farm_block(ph)), 1);
  EXPECT_EQ(all_blocks().size(), 2u);
  EXPECT_EQ(run(client.farm_block(ph, 3, true)), 4);
  EXPECT_EQ(peak_height(), 4u);
  // The full node's routes are served too.
  EXPECT_EQ(run(client.get_blockchain_state()).peak->height, 4u);
  const std::vector<FullBlock> blocks = all_blocks();
  ASSERT_EQ(blocks.size(), 5u);
  for (std::size_t h = 0; h < blocks.size(); ++h) EXPECT_EQ(blocks[h].height(), h);
  for (std::size_t h = 2; h < blocks.size(); ++h) EXPECT_TRUE(blocks[h].foliage_transaction_block) << h;

  EXPECT_EQ(run(client.get_farming_ph()), testing::shared_block_tools()->farmer_ph());
  // Rewards of the farmed blocks reached the target; only unspent coins count.
  const auto sums = run(client.get_all_puzzle_hashes());
  ASSERT_TRUE(sums.contains(ph));
  EXPECT_GT(sums.at(ph).second, 0u);
  const auto coins = run(client.get_all_coins());
  std::uint64_t to_ph = 0;
  for (const CoinRecord& r : coins) to_ph += r.coin.puzzle_hash == ph ? 1 : 0;
  EXPECT_EQ(to_ph, sums.at(ph).second);

  EXPECT_NE(route_error([&] {
              Json request(JsonObject{{"address", Json("not an address")}});
              return client.fetch("farm_block", std::move(request));
            }),
            "");
  EXPECT_EQ(route_error([&] {
              Json request(JsonObject{});
              return client.fetch("farm_block", std::move(request));
            }),
            "address");
}

TEST_F(SimulatorTest, AutoFarmsAdmittedTransactions) {
  const bytes32 ph = wallet.get_new_puzzlehash();
  run(client.farm_block(ph, 3, true));
  const auto coins = run(client.get_all_coins());
  const CoinRecord* reward = nullptr;
  for (const CoinRecord& r : coins) {
    if (r.coin.puzzle_hash == ph) reward = &r;
  }
  ASSERT_NE(reward, nullptr);

  // Auto-farm off: the transaction waits in the mempool.
  EXPECT_FALSE(run(client.get_auto_farming()));
  const SpendBundle first = wallet.generate_signed_transaction(1000, ph, reward->coin);
  EXPECT_EQ(run(client.push_tx(first)).at("status").as_string(), "SUCCESS");
  EXPECT_EQ(peak_height(), 3u);
  // Turning it on with a non-empty mempool farms at once.
  EXPECT_TRUE(run(client.set_auto_farming(true)));
  EXPECT_EQ(peak_height(), 4u);
  EXPECT_EQ(sim.node().mempool_manager().mempool().size(), 0u);
  EXPECT_TRUE(run(client.get_auto_farming()));
  EXPECT_TRUE(run(client.set_auto_farming(true)));

  // With auto-farm on, an admitted transaction is in a block at once.
  const CoinRecord spent_before = *run(sim.node().coin_store().get_coin_record(reward->coin.name()));
  EXPECT_TRUE(spent_before.spent());
  Coin change;
  for (const Coin& c : first.additions()) {
    if (c.amount == 1000) change = c;
  }
  const SpendBundle second = wallet.generate_signed_transaction(500, ph, change);
  EXPECT_EQ(run(client.push_tx(second)).at("status").as_string(), "SUCCESS");
  EXPECT_EQ(peak_height(), 5u);
  const auto record = run(sim.node().coin_store().get_coin_record(change.name()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->spent_block_index, 5u);
  EXPECT_FALSE(run(client.set_auto_farming(false)));
}

TEST_F(SimulatorTest, RevertsBlocks) {
  const bytes32 ph = wallet.get_new_puzzlehash();
  EXPECT_EQ(route_error([&] { return client.revert_blocks(); }), "No blocks to revert");
  run(client.farm_block(ph, 5, true));
  const std::vector<FullBlock> before = all_blocks();

  EXPECT_EQ(route_error([&] { return client.revert_blocks(0); }),
            "Cannot revert to a height greater than the current peak height.");
  EXPECT_EQ(route_error([&] { return client.revert_blocks(5); }), "Cannot revert to a height less than 1.");
  EXPECT_EQ(peak_height(), 5u);

  EXPECT_EQ(run(client.revert_blocks(2)), 3);
  EXPECT_EQ(peak_height(), 3u);
  std::vector<FullBlock> after = all_blocks();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after.back(), before[3]);
  for (const CoinRecord& r : run(client.get_all_coins(true))) {
    EXPECT_LE(r.confirmed_block_index, 3u);
    EXPECT_LE(r.spent_block_index, 3u);
  }
  // Farming goes on from the reverted peak, also where it makes the same
  // block again.
  EXPECT_EQ(run(client.farm_block(ph, 2, true)), 5);
  EXPECT_EQ(peak_height(), 5u);

  EXPECT_EQ(run(client.revert_blocks(1, true)), 1);
  EXPECT_EQ(all_blocks().size(), 2u);
}

TEST_F(SimulatorTest, ReorganisesTheChain) {
  const bytes32 ph = wallet.get_new_puzzlehash();
  EXPECT_EQ(route_error([&] { return client.reorg_blocks(); }), "No blocks to revert");
  run(client.farm_block(ph, 5, true));
  const std::vector<FullBlock> before = all_blocks();

  EXPECT_NE(route_error([&] { return client.reorg_blocks(1, 0); }), "");
  EXPECT_NE(route_error([&] { return client.reorg_blocks(5); }), "");
  EXPECT_EQ(peak_height(), 5u);

  // Two blocks replaced by a longer branch of three.
  EXPECT_EQ(run(client.reorg_blocks(2, 1, false, false)), 6);
  EXPECT_EQ(peak_height(), 6u);
  const std::vector<FullBlock> after = all_blocks();
  ASSERT_EQ(after.size(), 7u);
  for (std::size_t h = 0; h <= 3; ++h) EXPECT_EQ(after[h], before[h]) << h;
  EXPECT_NE(after[4].header_hash(), before[4].header_hash());
  // A random seed gives another branch from the same fork height.
  EXPECT_EQ(run(client.reorg_blocks(3, 1)), 7);
  const std::vector<FullBlock> again = all_blocks();
  ASSERT_EQ(again.size(), 8u);
  EXPECT_EQ(again[3], after[3]);
  EXPECT_NE(again[4].header_hash(), after[4].header_hash());
}

}  // namespace
}  // namespace morv
