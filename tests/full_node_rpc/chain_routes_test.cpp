/*
 * Checks the chain RPC routes of a full node against a fixture chain whose blocks sit at the index
 * equal to their height. Most tests build an RpcNode with the first blocks of that chain, ask
 * through the typed client, and compare the answer with the node's own blockchain object and
 * constants. Raw calls are used where the JSON form or the error text matters. The state before
 * start and the state change messages are taken from FullNodeRpcApi directly, and the space
 * estimate is also tested on hand-made block records.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "full_node_rpc/rpc_node_fixture.hpp"
#include "morv/consensus/pot_iterations.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "support/test_block_tools.hpp"

namespace morv::testing {
namespace {

Json object(std::initializer_list<JsonMember> members) { return Json(JsonObject(members)); }

// The route has to answer even with no peak to describe: the peak is null and the difficulty is 0,
// and no error is raised.
TEST(FullNodeRpcChain, StateBeforeStartHasNoMempoolFigures) {
  NodeRoot root;
  NodeHarness harness(root);
  FullNodeRpcApi api(harness.node);
  const Json state = harness.run(api.get_blockchain_state(Json(JsonObject{}))).at("blockchain_state");
  EXPECT_TRUE(state.at("peak").is_null());
  EXPECT_FALSE(state.at("genesis_challenge_initialized").as_bool());
  EXPECT_FALSE(state.at("sync").at("synced").as_bool());
  EXPECT_EQ(state.at("difficulty").as_int<uint64>().value(), 0u);
  // The fee total is absent here, not zero, so a reader of the state must probe for the key. The
  // minimum fee table is present even now.
  EXPECT_EQ(state.find("mempool_fees"), nullptr);
  EXPECT_EQ(rpc::dict_to_json_str(state.at("mempool_min_fees")), R"({"cost_5000000":0})");
}

TEST(FullNodeRpcChain, StateOnTheFixtureChain) {
  RpcNode rpc(24);
  const BlockchainState state = rpc.run(rpc.client->get_blockchain_state());
  ASSERT_TRUE(state.peak);
  const BlockRecord& peak = *state.peak;
  // Heights start at 0, so a chain of 24 blocks has its peak at index 23.
  EXPECT_EQ(peak.header_hash, node_test_chain()[23].header_hash());
  const Blockchain& chain = rpc.node().blockchain();
  const BlockRecord& prev = chain.block_record(peak.prev_hash);
  // Weight is cumulative, so the peak's own difficulty is what it added to the weight of its
  // predecessor.
  EXPECT_EQ(state.json.at("difficulty").as_int<uint128>().value(), peak.weight.value() - prev.weight.value());
  EXPECT_EQ(state.json.at("sub_slot_iters").as_int<uint64>(), peak.sub_slot_iters);
  // The expected space window runs from height 1 up to the peak, so the genesis block is not its
  // older end.
  const BlockRecord& older = chain.height_to_block_record(uint32(1));
  EXPECT_EQ(state.json.at("space").as_int<uint128>(), estimate_network_space(peak, older, rpc.node().constants()));
  EXPECT_GT(state.json.at("space").as_int<uint128>().value(), 0u);
  EXPECT_GT(state.json.at("average_block_time").as_int<uint32>().value(), 0u);
  // Synced needs a full-node peer on a network that is no simulator.
  EXPECT_FALSE(state.json.at("sync").at("synced").as_bool());
  EXPECT_FALSE(state.json.at("sync").at("sync_mode").as_bool());
  EXPECT_EQ(state.json.at("block_max_cost").as_int<uint64>().value(),
            static_cast<std::uint64_t>(rpc.node().constants().MAX_BLOCK_COST_ZOBU.value()));
  EXPECT_EQ(state.json.at("node_id").as_string(), rpc.node().server().node_id().to_string());
}

// With one block there is no predecessor to subtract and no second block to measure against.
// Difficulty and sub-slot iterations therefore come from the constants, while space and average
// block time are reported as 0.
TEST(FullNodeRpcChain, StateAtGenesisUsesStartingValues) {
  RpcNode rpc(1);
  const BlockchainState state = rpc.run(rpc.client->get_blockchain_state());
  ASSERT_TRUE(state.peak);
  EXPECT_EQ(state.peak->height.value(), 0u);
  const ConsensusConstants& c = rpc.node().constants();
  EXPECT_EQ(state.json.at("difficulty").as_int<uint64>(), c.DIFFICULTY_STARTING);
  EXPECT_EQ(state.json.at("sub_slot_iters").as_int<uint64>(), c.SUB_SLOT_ITERS_STARTING);
  EXPECT_EQ(state.json.at("space").as_int<uint128>().value(), 0u);
  EXPECT_EQ(state.json.at("average_block_time").as_int<uint32>().value(), 0u);
}

// The weight-per-iteration quotient is rounded once, from the exact
// fraction: 3 * (2^53 + 1) / 3 lies halfway between two doubles and goes to
// the even one, where converting both numbers first gives the odd one.
TEST(FullNodeRpcChain, NetworkSpaceQuotientIsCorrectlyRounded) {
  const ConsensusConstants& c = shared_block_tools()->constants();
  BlockRecord older;
  // The expected values below depend only on the differences between the two records, so these
  // starting figures are arbitrary.
  older.weight = uint128(1000);
  older.total_iters = uint128(123456);
  BlockRecord newer = older;
  // 2^53 + 1 is the smallest positive integer a double cannot hold. Its neighbours are 2^53 and
  // 2^53 + 2, equally far away.
  const unsigned __int128 q = (static_cast<unsigned __int128>(1) << 53) + 1;
  newer.weight = uint128(older.weight.value() + 3 * q);
  newer.total_iters = uint128(older.total_iters.value() + 3);
  // ldexp gives an exact power of two, so this product shifts the exponent and adds no rounding
  // error of its own.
  const double factor = static_cast<double>(c.DIFFICULTY_CONSTANT_FACTOR.value()) *
                        std::ldexp(1.0, static_cast<int>(c.NUMBER_ZERO_BITS_PLOT_FILTER.value()));
  const auto expect = [&](double quotient) {
    // Each product rounds, so the order of the factors is part of the expected value. The cast
    // then drops the fraction, and the checks below compare for exact equality.
    return static_cast<unsigned __int128>(UI_ACTUAL_SPACE_CONSTANT_FACTOR * quotient * factor);
  };
  const double exact = 9007199254740992.0;  // 2^53, the even neighbour
  // Doubles near 3 * 2^53 are 4 apart, so 3q = 3 * 2^53 + 3 becomes 3 * 2^53 + 4. A third of that
  // is about 2^53 + 1.33, which rounds to 2^53 + 2.
  const double naive = static_cast<double>(3 * q) / 3.0;
  // Guards the test itself: if scaling and truncation made both results equal, the next check
  // could not tell one rounding from the other.
  ASSERT_NE(expect(exact), expect(naive));
  EXPECT_EQ(estimate_network_space(newer, older, c).value(), expect(exact));
  // Small and exact quotients.
  newer.weight = uint128(older.weight.value() + 7);
  newer.total_iters = uint128(older.total_iters.value() + 2);
  // A weight gain of 7 over 2 iterations is 3.5, which a double holds exactly.
  EXPECT_EQ(estimate_network_space(newer, older, c).value(), expect(3.5));
  // The same record on both sides leaves zero iterations to divide by, which must end in a
  // ValueError.
  EXPECT_THROW(estimate_network_space(older, older, c), ValueError);
}

TEST(FullNodeRpcChain, BlocksAndRecords) {
  RpcNode rpc(10);
  const auto& chain = node_test_chain();
  FullNodeRpcClient& client = *rpc.client;
  const auto block = rpc.run(client.get_block(chain[3].header_hash()));
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, chain[3]);
  // A hash that matches no block gives an empty optional from the client, although the route
  // itself answers with an error, as RefusedRequests shows.
  EXPECT_FALSE(rpc.run(client.get_block(bytes32())));

  // The end height is exclusive: 2 to 6 yields heights 2, 3, 4 and 5.
  const auto blocks = rpc.run(client.get_blocks(2, 6));
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], chain[2]);
  // A range that runs past the peak is cut short without an error, so 0 to 20 returns the 10
  // blocks there are.
  EXPECT_EQ(rpc.run(client.get_all_block(0, 20)).size(), 10u);
  const Json with_hash = rpc.call("get_blocks", object({{"start", Json(4)}, {"end", Json(5)}}));
  EXPECT_EQ(with_hash.at("blocks").as_array().at(0).at("header_hash").as_string(),
            chain[4].header_hash().to_string());  // plain hex

  const auto record = rpc.run(client.get_block_record_by_height(5));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->header_hash, chain[5].header_hash());
  EXPECT_EQ(rpc.run(client.get_block_record(chain[7].header_hash()))->height.value(), 7u);
  EXPECT_FALSE(rpc.run(client.get_block_record(bytes32())));
  // Heights 0 to 9 exist here. The client reports a height beyond the peak as an empty optional.
  EXPECT_FALSE(rpc.run(client.get_block_record_by_height(50)));
  // Records up to the peak, then the list ends.
  const JsonArray records = rpc.run(client.get_block_records(0, 30));
  ASSERT_EQ(records.size(), 10u);
  // Hashes in block records carry the 0x prefix, unlike the header_hash that get_blocks returns,
  // so the two strings cannot be compared directly.
  EXPECT_EQ(records[9].at("header_hash").as_string(), "0x" + chain[9].header_hash().to_string());

  const auto metrics = rpc.call("get_block_count_metrics", Json(JsonObject{})).at("metrics");
  // A block counts as either compact or uncompact, so the two figures add up to the chain length.
  // How they split is left open.
  EXPECT_EQ(metrics.at("compact_blocks").as_int<uint64>().value() +
                metrics.at("uncompact_blocks").as_int<uint64>().value(),
            10u);
  EXPECT_TRUE(rpc.run(client.get_unfinished_block_headers()).empty());
  EXPECT_EQ(rpc.call("get_initial_freeze_period", Json(JsonObject{})).at("INITIAL_FREEZE_END_TIMESTAMP"), Json(1620061200));
  const Json info = rpc.call("get_network_info", Json(JsonObject{}));
  EXPECT_EQ(info.at("network_name").as_string(), "testnet0");
  EXPECT_EQ(info.at("network_prefix").as_string(), "tzunt");

  // The last transaction block that paid rewards: its additions are those.
  std::size_t paying = 0;
  // Starting at 1 lets 0 mean that none was found, and overwriting keeps the highest match. The
  // optional is tested before it is read, since some blocks may have no transactions info.
  for (std::size_t h = 1; h < 10; ++h) {
    if (chain[h].transactions_info && !chain[h].transactions_info->reward_claims_incorporated.empty()) paying = h;
  }
  ASSERT_GT(paying, 0u);
  const auto [additions, removals] = rpc.run(client.get_additions_and_removals(chain[paying].header_hash()));
  // Spends in the block may create coins too, so the reward count is only a lower bound.
  EXPECT_GE(additions.size(), chain[paying].transactions_info->reward_claims_incorporated.size());
  for (const CoinRecord& r : additions) EXPECT_EQ(r.confirmed_block_index.value(), paying);
  (void)removals;
}

// Sends each bad request as raw JSON, because the refusal arrives as an ordinary answer with
// success set to false and the typed client would hide its text.
TEST(FullNodeRpcChain, RefusedRequests) {
  RpcNode rpc(10);
  // 64 hex digits have the form of a 32-byte hash, so the request passes parsing and fails at the
  // lookup.
  const std::string unknown(64, 'c');
  const std::string h1 = node_test_chain()[1].header_hash().to_string();
  const std::string h5 = node_test_chain()[5].header_hash().to_string();
  // The range rows sit one past the limit: 0 to 1001 asks for 1001 heights where 1000 are allowed.
  // Hashes are echoed as they were sent, with 0x only if the request had it. The last row expects
  // just the name of the missing key.
  const struct {
    const char* route;
    Json request;
    std::string error;
  } cases[] = {
      {"get_block", object({}), "No header_hash in request"},
      {"get_block", object({{"header_hash", Json(unknown)}}), "Block " + unknown + " not found"},
      {"get_blocks", object({{"end", Json(3)}}), "No start in request"},
      {"get_blocks", object({{"start", Json(3)}}), "No end in request"},
      {"get_blocks", object({{"start", Json(0)}, {"end", Json(1001)}}),
       "Too many heights: 1001 requested, at most 1000 per request"},
      {"get_block_records", object({{"start", Json(0)}, {"end", Json(10001)}}),
       "Too many heights: 10001 requested, at most 10000 per request"},
      {"get_block_record_by_height", object({}), "No height in request"},
      {"get_block_record_by_height", object({{"height", Json(11)}}), "Block height 11 not found in chain"},
      {"get_block_record", object({}), "header_hash not in request"},
      {"get_block_record", object({{"header_hash", Json(unknown)}}), "Block " + unknown + " does not exist"},
      {"get_block_spends", object({}), "No header_hash in request"},
      {"get_additions_and_removals", object({{"header_hash", Json(unknown)}}), "Block " + unknown + " not found"},
      {"get_network_space", object({{"newer_block_header_hash", Json(h5)}}),
       "Invalid request. newer_block_header_hash and older_block_header_hash required"},
      {"get_network_space", object({{"newer_block_header_hash", Json(h5)}, {"older_block_header_hash", Json(h5)}}),
       "New and old must not be the same"},
      {"get_network_space",
       object({{"newer_block_header_hash", Json("0x" + unknown)}, {"older_block_header_hash", Json(h1)}}),
       "Newer block 0x" + unknown + " not found"},
      {"get_network_space", object({{"newer_block_header_hash", Json(h5)}, {"older_block_header_hash", Json(unknown)}}),
       "Older block " + unknown + " not found"},
      {"get_recent_signage_point_or_eos", object({{"sp_hash", Json(unknown)}}), "Did not find sp " + unknown + " in cache"},
      {"get_recent_signage_point_or_eos", object({{"challenge_hash", Json(unknown)}}),
       "Did not find eos " + unknown + " in cache"},
      {"get_recent_signage_point_or_eos", object({}), "challenge_hash"},
  };
  for (const auto& c : cases) {
    // All rows share the same two assertions, so the trace is what identifies the failing request.
    SCOPED_TRACE(std::string(c.route) + " " + rpc::dict_to_json_str(c.request));
    const Json answer = rpc.call(c.route, c.request);
    EXPECT_FALSE(answer.at("success").as_bool());
    EXPECT_EQ(answer.at("error").as_string(), c.error);
  }
  // The newer block goes first and the older second. A valid pair on the same node must give the
  // figure computed from its own records.
  const auto space = rpc.run(rpc.client->get_network_space(node_test_chain()[5].header_hash(),
                                                           node_test_chain()[1].header_hash()));
  const Blockchain& chain = rpc.node().blockchain();
  EXPECT_EQ(space, estimate_network_space(chain.height_to_block_record(uint32(5)),
                                          chain.height_to_block_record(uint32(1)), rpc.node().constants()));
}

TEST(FullNodeRpcChain, StateChangesPushedToTheirDestinations) {
  RpcNode rpc(3);
  // A second API object over the running service's node lets the test read the messages
  // themselves, without a subscriber on the other end.
  FullNodeRpcApi api(rpc.nodes.service(0).node);
  const auto peak = rpc.run(api.state_changed("new_peak", Json()));
  // One new peak fans out into two messages, and the test fixes their order as well as their
  // destinations.
  ASSERT_EQ(peak.size(), 2u);
  EXPECT_EQ(peak[0].at("destination").as_string(), "wallet_ui");
  EXPECT_EQ(peak[1].at("destination").as_string(), "metrics");
  EXPECT_EQ(peak[0].at("command").as_string(), "get_blockchain_state");
  EXPECT_EQ(peak[0].at("origin").as_string(), "morv_full_node");
  EXPECT_NE(peak[0].at("data").at("blockchain_state").find("peak"), nullptr);
  // A block event goes to metrics alone and carries the given data through.
  const auto block = rpc.run(api.state_changed("block", object({{"height", Json(3)}})));
  ASSERT_EQ(block.size(), 1u);
  EXPECT_EQ(block[0].at("destination").as_string(), "metrics");
  EXPECT_EQ(block[0].at("data").at("height"), Json(3));
  // This change has no destination, so it gives an empty list and not an error.
  EXPECT_TRUE(rpc.run(api.state_changed("unfinished_block", Json())).empty());
}

}  // namespace
}  // namespace morv::testing
