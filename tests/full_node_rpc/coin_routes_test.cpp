/*
 * Checks the coin, mempool and fee routes of a full node through its RPC client. The fixture chain
 * pays its rewards to the hash from farmer_ph(), so one lookup supplies both the spent and the
 * unspent coins the tests need. Spent coins serve the puzzle lookup and the double spend, and
 * unspent ones fund a new transaction. Typed calls check decoded results, while raw calls show
 * route defaults and error texts.
 */
#include <gtest/gtest.h>

#include <set>

#include "full_node_rpc/rpc_node_fixture.hpp"
#include "morv/full_node/mempool_manager.hpp"
#include "support/test_block_tools.hpp"
#include "support/test_chain.hpp"

namespace morv::testing {
namespace {

// The puzzle hash the fixture chain's rewards pay.
const bytes32& farmer_ph() {
  // The wallet is asked once, on first use, so all tests compare against one and the same hash and
  // the returned reference stays valid.
  static const bytes32 ph = shared_block_tools()->get_farmer_wallet_tool().get_new_puzzlehash();
  return ph;
}

// Every reward and spend of the fixture chain, read through the client.
TEST(FullNodeRpcCoins, RecordsByPuzzleHashNameAndParent) {
  RpcNode rpc(24);
  FullNodeRpcClient& client = *rpc.client;
  // Without the second argument the client includes spent coins, which is the opposite of the
  // route's own default tested below.
  const auto all = rpc.run(client.get_coin_records_by_puzzle_hash(farmer_ph()));
  const auto unspent = rpc.run(client.get_coin_records_by_puzzle_hash(farmer_ph(), false));
  ASSERT_FALSE(all.empty());
  EXPECT_LT(unspent.size(), all.size());  // the chain spends some rewards
  for (const CoinRecord& r : unspent) EXPECT_FALSE(r.spent());
  // The expected coins are worked out from the blocks, independently of the RPC answer. The check
  // runs one way: each expected coin must be returned, but extra ones would not fail it.
  const std::vector<Coin> expected_unspent = unspent_reward_coins(node_test_chain(), farmer_ph());
  std::set<bytes32> unspent_ids;
  for (const CoinRecord& r : unspent) unspent_ids.insert(r.name());
  for (const Coin& c : expected_unspent) EXPECT_TRUE(unspent_ids.contains(c.name()));

  // The route's own default leaves spent coins out; the heights cut the window.
  const Json route = rpc.call("get_coin_records_by_puzzle_hash",
                              Json(JsonObject{{"puzzle_hash", Json(farmer_ph().to_string())},
                                              {"start_height", Json(5)},
                                              {"end_height", Json(10)}}));
  for (const Json& r : route.at("coin_records").as_array()) {
    EXPECT_FALSE(r.at("spent").as_bool());
    const auto h = r.at("confirmed_block_index").as_int<uint32>().value();
    // The start height is inclusive and the end height exclusive, so 5 to 10 covers heights 5 to
    // 9.
    EXPECT_GE(h, 5u);
    EXPECT_LT(h, 10u);
  }
  // The list form with one hash must find as many records as the single form, spent ones included.
  EXPECT_EQ(rpc.run(client.get_coin_records_by_puzzle_hashes({farmer_ph()})).size(), all.size());

  const CoinRecord& some = all.front();
  const auto by_name = rpc.run(client.get_coin_record_by_name(some.name()));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(*by_name, some);
  // A name without a record is skipped in the list form, so two names give one record. The single
  // lookup refuses such a name.
  EXPECT_EQ(rpc.run(client.get_coin_records_by_names({some.name(), bytes32()})).size(), 1u);
  // Asking for the parent of a known coin must find at least that coin.
  const auto children = rpc.run(client.get_coin_records_by_parent_ids({some.coin.parent_coin_info}));
  EXPECT_FALSE(children.empty());
  // Hints are matched separately from puzzle hashes: the same hash that finds many coins above
  // finds none here.
  EXPECT_TRUE(rpc.run(client.get_coin_records_by_hint(farmer_ph())).empty());
}

TEST(FullNodeRpcCoins, RefusedRequests) {
  RpcNode rpc(3);
  JsonArray too_many;
  // The inclusive bound builds one entry more than the limit, 10001 for a limit of 10000. The
  // entries are identical, so the limit must apply to the count as given, before duplicates are
  // dropped.
  for (std::size_t i = 0; i <= kMaxRpcCoinQueryItems; ++i) too_many.push_back(Json(bytes32().to_string()));
  // Names and transaction ids are echoed with a 0x prefix although they are sent without one. The
  // last row supplies a height but no coin_id, and its error is just the name of that key.
  const struct {
    const char* route;
    Json request;
    std::string error;
  } cases[] = {
      {"get_coin_records_by_puzzle_hash", Json(JsonObject{}), "Puzzle hash not in request"},
      {"get_coin_records_by_puzzle_hashes", Json(JsonObject{}), "Puzzle hashes not in request"},
      {"get_coin_record_by_name", Json(JsonObject{}), "Name not in request"},
      {"get_coin_records_by_names", Json(JsonObject{}), "Names not in request"},
      {"get_coin_records_by_parent_ids", Json(JsonObject{}), "Parent IDs not in request"},
      {"get_coin_records_by_hint", Json(JsonObject{}), "Hint not in request"},
      {"get_coin_record_by_name", Json(JsonObject{{"name", Json(std::string(64, 'a'))}}),
       "Coin record 0x" + std::string(64, 'a') + " not found"},
      {"get_coin_records_by_names", Json(JsonObject{{"names", Json(too_many)}}),
       "Too many names: 10001 given, at most 10000 per request"},
      {"get_coin_records_by_puzzle_hashes", Json(JsonObject{{"puzzle_hashes", Json(too_many)}}),
       "Too many puzzle_hashes: 10001 given, at most 10000 per request"},
      {"get_coin_records_by_parent_ids", Json(JsonObject{{"parent_ids", Json(too_many)}}),
       "Too many parent_ids: 10001 given, at most 10000 per request"},
      {"push_tx", Json(JsonObject{}), "Spend bundle not in request"},
      {"get_mempool_item_by_tx_id", Json(JsonObject{}), "No tx_id in request"},
      {"get_mempool_item_by_tx_id", Json(JsonObject{{"tx_id", Json(std::string(64, 'b'))}}),
       "Tx id 0x" + std::string(64, 'b') + " not in the mempool"},
      {"get_puzzle_and_solution", Json(JsonObject{{"height", Json(1)}}), "coin_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const Json answer = rpc.call(c.route, c.request);
    EXPECT_FALSE(answer.at("success").as_bool());
    EXPECT_EQ(answer.at("error").as_string(), c.error);
  }
  // The typed client turns the refusal for an unknown name into an empty optional.
  EXPECT_FALSE(rpc.run(rpc.client->get_coin_record_by_name(bytes32())));
}

TEST(FullNodeRpcCoins, PuzzleAndSolutionOfASpentCoin) {
  RpcNode rpc(24);
  const auto all = rpc.run(rpc.client->get_coin_records_by_puzzle_hash(farmer_ph()));
  // This points into the vector above, which must stay alive and unchanged while the pointer is
  // used. The loop keeps the last spent record.
  const CoinRecord* spent = nullptr;
  for (const CoinRecord& r : all) {
    if (r.spent()) spent = &r;
  }
  ASSERT_NE(spent, nullptr);
  // The route wants the height at which the coin was spent, not the one at which it was created.
  const std::uint32_t height = spent->spent_block_index.value();
  const auto spend = rpc.run(rpc.client->get_puzzle_and_solution(spent->name(), height));
  ASSERT_TRUE(spend);
  EXPECT_EQ(spend->coin, spent->coin);
  // A coin commits to its puzzle by tree hash, so hashing the revealed puzzle proves that it
  // belongs to this coin.
  EXPECT_EQ(bytes32::from_bytes(spend->puzzle_reveal.get_tree_hash()), spent->coin.puzzle_hash);
  // The spend is among the block's spends.
  const auto header_hash = rpc.node().blockchain().height_to_hash(uint32(height));
  const auto spends = rpc.run(rpc.client->get_block_spends(*header_hash));
  ASSERT_TRUE(spends);
  EXPECT_NE(std::find(spends->begin(), spends->end(), *spend), spends->end());

  // One height too far must be refused even though the coin exists. Only the start of the message
  // is compared, because the text of the coin record follows it.
  const Json wrong = rpc.call("get_puzzle_and_solution", Json(JsonObject{{"coin_id", Json(spent->name().to_string())},
                                                                           {"height", Json(height + 1)}}));
  EXPECT_TRUE(wrong.at("error").as_string().starts_with("Invalid height " + std::to_string(height + 1) +
                                                        ". coin record "));
  // The typed client reports the same refusal as an empty optional.
  EXPECT_FALSE(rpc.run(rpc.client->get_puzzle_and_solution(spent->name(), height + 1)));
}

TEST(FullNodeRpcCoins, PushTxAndTheMempool) {
  RpcNode rpc(24);
  simulator::WalletTool wallet = shared_block_tools()->get_farmer_wallet_tool();
  const std::vector<Coin> coins = unspent_reward_coins(node_test_chain(), farmer_ph());
  ASSERT_GE(coins.size(), 2u);
  // Spends one unspent reward with a fee of 10, the figure the mempool checks below look for.
  const SpendBundle bundle = wallet.generate_signed_transaction(1000, wallet.get_new_puzzlehash(), coins[0], {}, 10);
  const Json pushed = rpc.run(rpc.client->push_tx(bundle));
  EXPECT_EQ(pushed.at("status").as_string(), "SUCCESS");
  // Already in the mempool: success without a second admission.
  EXPECT_EQ(rpc.run(rpc.client->push_tx(bundle)).at("status").as_string(), "SUCCESS");

  const auto ids = rpc.run(rpc.client->get_all_mempool_tx_ids());
  // Pushing the bundle twice must leave a single entry.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], bundle.name());
  const auto items = rpc.run(rpc.client->get_all_mempool_items());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin()->first, bundle.name());
  const Json raw = rpc.call("get_all_mempool_items", Json(JsonObject{}));
  EXPECT_NE(raw.at("mempool_items").find(bundle.name().to_string()), nullptr);  // keys in plain hex
  const auto item = rpc.run(rpc.client->get_mempool_item_by_tx_id(bundle.name()));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("fee").as_int<uint64>().value(), 10u);

  const BlockchainState state = rpc.run(rpc.client->get_blockchain_state());
  // With one transaction in the mempool, the totals in the chain state equal that transaction's
  // own count and fee.
  EXPECT_EQ(state.json.at("mempool_size").as_int<uint64>().value(), 1u);
  EXPECT_EQ(state.json.at("mempool_fees").as_int<uint64>().value(), 10u);

  // A bundle spending a coin the chain already spent is refused with its code.
  const auto all = rpc.run(rpc.client->get_coin_records_by_puzzle_hash(farmer_ph()));
  const CoinRecord* spent = nullptr;
  for (const CoinRecord& r : all) {
    if (r.spent()) spent = &r;
  }
  ASSERT_NE(spent, nullptr);
  // The bundle is properly signed, so the refusal comes from the state of the coin and not from
  // the form of the transaction.
  const SpendBundle double_spend = wallet.generate_signed_transaction(1000, wallet.get_new_puzzlehash(), spent->coin);
  const Json refused = rpc.call("push_tx", Json(JsonObject{{"spend_bundle", double_spend.to_json_dict()}}));
  EXPECT_EQ(refused.at("error").as_string(),
            "Failed to include transaction " + double_spend.name().to_string() + ", error DOUBLE_SPEND");
  // Here the typed client throws, whereas its lookups return an empty optional when nothing is
  // found.
  EXPECT_THROW(rpc.run(rpc.client->push_tx(double_spend)), rpc::RpcCallError);
}

TEST(FullNodeRpcCoins, FeeEstimate) {
  RpcNode rpc(24);
  // The times are passed out of order on purpose: 60, 0, 120 must come back as 0, 60, 120, with
  // the estimates in that same order.
  const Json answer = rpc.run(rpc.client->get_fee_estimate({60, 0, 120}, 5000000));
  std::vector<std::uint64_t> targets;
  for (const Json& t : answer.at("target_times").as_array()) targets.push_back(t.as_int<uint64>().value());
  EXPECT_EQ(targets, (std::vector<std::uint64_t>{0, 60, 120}));
  const JsonArray& estimates = answer.at("estimates").as_array();
  ASSERT_EQ(estimates.size(), 3u);
  for (std::size_t i = 1; i < estimates.size(); ++i) {
    // Being willing to wait longer must never raise the estimated fee. Equal estimates are
    // allowed.
    EXPECT_LE(estimates[i].as_int<uint64>().value(), estimates[i - 1].as_int<uint64>().value());
  }
  // The fixture holds 24 blocks counted from height 0.
  EXPECT_EQ(answer.at("peak_height").as_int<uint32>().value(), 23u);
  EXPECT_GT(answer.at("last_tx_block_height").as_int<uint32>().value(), 0u);
  EXPECT_GT(answer.at("last_peak_timestamp").as_int<uint64>().value(), 0u);
  for (const char* key : {"current_fee_rate", "mempool_size", "mempool_fees", "num_spends", "mempool_max_size",
                          "full_node_synced", "node_time_utc", "last_block_cost", "fees_last_block",
                          "fee_rate_last_block"}) {
    // Only the presence of these keys is checked, and the failing key is printed because all share
    // this line.
    EXPECT_NE(answer.find(key), nullptr) << key;
  }

  // A named spend type can stand in for the cost, here with a count of two spends.
  const Json by_type = rpc.call("get_fee_estimate", Json(JsonObject{{"target_times", Json(JsonArray{Json(60)})},
                                                                     {"spend_type", Json("send_zunt_transaction")},
                                                                     {"spend_count", Json(2)}}));
  EXPECT_TRUE(by_type.at("success").as_bool());

  // The rule is broken by naming none of the three as well as by naming two, and both cases give
  // this same text.
  const std::string exactly_one = "Request must contain exactly one of ['spend_bundle', 'cost', 'spend_type']";
  // The target times are checked first, so a missing array is reported even when a cost is given.
  // An empty array passes that check, which lets the later rows reach the rule above. An unknown
  // spend type is answered with its own name.
  const struct {
    Json request;
    std::string error;
  } cases[] = {
      {Json(JsonObject{{"cost", Json(1)}}), "Request must contain 'target_times' array"},
      {Json(JsonObject{{"target_times", Json(JsonArray{Json(-1)})}, {"cost", Json(1)}}),
       "'target_times' array members must be non-negative"},
      {Json(JsonObject{{"target_times", Json(JsonArray{})}}), exactly_one},
      {Json(JsonObject{{"target_times", Json(JsonArray{})}, {"cost", Json(1)}, {"spend_type", Json("take_offer")}}),
       exactly_one},
      {Json(JsonObject{{"target_times", Json(JsonArray{})}, {"spend_type", Json("no_such_spend")}}), "no_such_spend"},
  };
  for (const auto& c : cases) {
    const Json refused = rpc.call("get_fee_estimate", c.request);
    EXPECT_EQ(refused.at("error").as_string(), c.error);
  }
}

}  // namespace
}  // namespace morv::testing
