#include <gtest/gtest.h>

#include "full_node_rpc/rpc_node_fixture.hpp"

namespace morv::testing {
namespace {

TEST(FullNodeRpcChain, BlockchainStateOverHttps) {
  RpcNode rpc(10);
  const BlockchainState state = rpc.run(rpc.client->get_blockchain_state());
  ASSERT_TRUE(state.peak);
  EXPECT_EQ(state.peak->height.value(), 9u);
  EXPECT_EQ(state.peak->header_hash, node_test_chain()[9].header_hash());
  EXPECT_TRUE(state.json.at("genesis_challenge_initialized").as_bool());
  EXPECT_NE(state.json.find("mempool_fees"), nullptr);
  EXPECT_EQ(state.json.at("node_id").as_string(), rpc.node().server().node_id().to_string());
}

TEST(FullNodeRpcChain, BlocksAndRecords) {
  RpcNode rpc(10);
  const auto& chain = node_test_chain();
  const auto block = rpc.run(rpc.client->get_block(chain[3].header_hash()));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->header_hash(), chain[3].header_hash());
  const auto record = rpc.run(rpc.client->get_block_record_by_height(5));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->header_hash, chain[5].header_hash());
  EXPECT_FALSE(rpc.run(rpc.client->get_block_record_by_height(50)));
  const Json answer = rpc.call("get_block_record_by_height", Json(JsonObject{{"height", Json(50)}}));
  EXPECT_EQ(answer.at("error").as_string(), "Block height 50 not found in chain");
}

}  // namespace
}  // namespace morv::testing
