// The pre-farm split and the two developer programs, run as the programs
// they are: make_prefarm_ph's report, and spend_prefarm against a simulator
// whose pre-farm puzzle hashes are the split puzzles' and against one whose
// are not.
#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include <fmt/core.h>

#include "morv/async/child_process.hpp"
#include "morv/consensus/block_rewards.hpp"
#include "morv/protocols/simulator_protocol.hpp"
#include "morv/rpc/full_node/full_node_rpc_client.hpp"
#include "morv/simulator/full_node_simulator.hpp"
#include "morv/simulator/prefarm.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "support/service_scopes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"

namespace morv::simulator {
namespace {

using testing::run_task;

// Two different payout hashes. They must differ because several checks depend on their order being
// noticed.
const bytes32 kPh1 = std_hash(ByteSpan(Bytes{1}));
const bytes32 kPh2 = std_hash(ByteSpan(Bytes{2}));

// The status stays -1 until the program has ended, so a run that was never completed cannot pass
// for an exit with 0.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Takes the shared pointer by value, so the coroutine keeps the child alive while it is suspended
// in wait().
async::Task<int> wait_for(std::shared_ptr<async::ChildProcess> child) {
  const int status = co_await child->wait();
  co_return status;
}

// Runs the program to its end, driving `io` meanwhile (the node the program
// talks to may run on it).
ProgramRun run_program(boost::asio::io_context& io, std::vector<std::string> argv) {
  // The directory goes away on return, so both files are read into the result before that.
  testing::TempDir dir;
  const std::filesystem::path out = dir.path() / "out";
  const std::filesystem::path err = dir.path() / "err";
  // Output goes to files and not to pipes. Nobody has to drain it while the program runs, and a
  // long report cannot block the child.
  async::SpawnOptions options;
  options.output_file = out;
  options.error_file = err;
  auto child = async::ChildProcess::spawn(io.get_executor(), std::move(argv), options);
  ProgramRun run;
  // Waiting through the io context is essential: spend_prefarm calls a node that runs on the same
  // context. A wait that blocked this thread would leave those calls unanswered, and neither side
  // would finish.
  run.status = run_task(io, wait_for(child));
  run.out = testing::read_file(out);
  run.err = testing::read_file(err);
  return run;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Prefarm, SplitPuzzlesShareEachRewardEqually) {
  const PrefarmHalves halves = prefarm_halves();
  const std::tuple<const char*, std::uint64_t, std::uint64_t> cases[] = {
      {"pool", calculate_pool_reward(0).value(), halves.pool_half},
      {"farmer", calculate_base_farmer_reward(0).value(), halves.farmer_half},
  };
  for (const auto& [what, reward, half] : cases) {
    SCOPED_TRACE(what);
    // The reward must divide exactly, otherwise the two outputs would leave a remainder as a fee.
    EXPECT_EQ(half * 2, reward);
    const bytes32 split_hash(split_puzzle(half, kPh1, kPh2).get_tree_hash());
    const Coin coin{std_hash(ByteSpan(Bytes{9})), split_hash, reward};
    const std::vector<Coin> made = split_spend(coin, half, kPh1, kPh2).additions();
    // Both children have the spent coin as parent and hold one half each, kPh1's first. Vector
    // equality checks the order as well as the contents.
    EXPECT_EQ(made, (std::vector<Coin>{{coin.name(), kPh1, half}, {coin.name(), kPh2, half}}));
    // The payout order is part of the hash.
    EXPECT_NE(bytes32(split_puzzle(half, kPh2, kPh1).get_tree_hash()), split_hash);
    // The coin is locked with kPh1 and not with the split puzzle's hash, so split_spend has to
    // refuse it instead of building a spend that could not match.
    EXPECT_THROW(split_spend(Coin{coin.parent_coin_info, kPh1, reward}, half, kPh1, kPh2), PrefarmError);
  }
}

TEST(Prefarm, MakePrefarmPhReportsBothSplits) {
  boost::asio::io_context io{1};
  const PrefarmHalves halves = prefarm_halves();
  std::string expected;
  const std::pair<const char*, std::uint64_t> parts[] = {{"Pool address: ", halves.pool_half},
                                                         {"\nFarmer address: ", halves.farmer_half}};
  // Builds the expected report line by line from the library functions, so the program's whole
  // output can be compared exactly, including the blank line before the farmer part.
  for (const auto& [heading, half] : parts) {
    const Program puzzle = split_puzzle(half, kPh1, kPh2);
    const bytes32 hash(puzzle.get_tree_hash());
    expected += fmt::format("{}\nProgram: {}\nPH {}\nAddress: {}\n", heading, puzzle.to_hex(), hash.to_string(),
                            encode_puzzle_hash(hash, "zunt"));
    for (const bytes32& ph : {kPh1, kPh2}) {
      expected += fmt::format("CREATE_COIN: {}, amount: {}\n", encode_puzzle_hash(ph, "zunt"), half);
    }
  }
  // The addresses are given with the prefix tzunt while the report uses zunt, so the program must
  // decode the hash and encode it again, not echo its arguments.
  const ProgramRun run =
      run_program(io, {MORV_MAKE_PREFARM_PH, encode_puzzle_hash(kPh1, "tzunt"), encode_puzzle_hash(kPh2, "tzunt")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);

  const ProgramRun bad = run_program(io, {MORV_MAKE_PREFARM_PH, "zunt1nothing", encode_puzzle_hash(kPh2, "zunt")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "make_prefarm_ph: error: Invalid Address")) << bad.err;
  // A missing argument ends with status 2, apart from the 1 given above for an argument that
  // cannot be decoded.
  EXPECT_EQ(run_program(io, {MORV_MAKE_PREFARM_PH, "one"}).status, 2);
}

// Adds the blocks one after another, waiting for each, because a block can only be added on top of
// its parent. The vector is taken by value, so it lives in the coroutine while the blocks are
// moved out of it.
async::Task<void> add_blocks(FullNode* node, std::vector<FullBlock> blocks) {
  for (FullBlock& block : blocks) {
    FullNode::Connection no_peer;
    co_await node->add_block(std::make_shared<const FullBlock>(std::move(block)), no_peer, false);
  }
}

// A node on the block tools with the genesis block and a transaction block
// after it, with its RPC port written into the root's configuration for
// the program to find.
class PrefarmNode {
 public:
  PrefarmNode(boost::asio::io_context& io, testing::TestBlockTools& bt, const std::string& db_name)
      : bt_(bt), scope_(io, *bt_, bt_->constants(), {.db_name = db_name, .simulator = true}) {
    // Two blocks are needed: the genesis block claims no rewards, and the transaction block after
    // it creates the pre-farm coins that the program is to spend.
    BlockGenerationOptions options;
    options.guarantee_transaction_block = true;
    run_task(io, add_blocks(&scope_.node(), bt_->get_consecutive_blocks(2, {}, options)));
    // Written only after the node has started, as its port is not known before. The file is loaded
    // and saved again with one value changed, so the other settings stay as they were.
    YAML::Node config = load_config(bt_.root(), "config.yaml");
    config["full_node"]["rpc_port"] = scope_.rpc_port();
    save_config(bt_.root(), "config.yaml", config);
  }
  testing::FullNodeScope& scope() { return scope_; }
  FullNodeRpcClient client() {
    return FullNodeRpcClient(rpc::RpcClient::create(bt_.root(), scope_.config(), scope_.rpc_port()));
  }
  // The order matters to the tests: entries 3 and 4 are the payout addresses, 5 and 6 the hashes
  // expected of them. One hash has the 0x prefix and the other has not, so both spellings are
  // read.
  std::vector<std::string> spend_prefarm_argv() const {
    return {MORV_SPEND_PREFARM,
            "--root-path",
            bt_.root().string(),
            encode_puzzle_hash(kPh1, "zunt"),
            encode_puzzle_hash(kPh2, "zunt"),
            kPh1.to_string(),
            "0x" + kPh2.to_string()};
  }

 private:
  testing::TestBlockTools& bt_;
  testing::FullNodeScope scope_;
};

// Client and bundle are taken by value and so live as long as the coroutine. A reference to the
// temporary that client() returns would be less robust across the suspension.
async::Task<Json> push(FullNodeRpcClient client, SpendBundle bundle) {
  Json answer = co_await client.push_tx(std::move(bundle));
  co_return answer;
}

async::Task<std::vector<CoinRecord>> children_of(FullNode* node, bytes32 parent) {
  std::vector<bytes32> parents{parent};
  std::vector<CoinRecord> records = co_await node->coin_store().get_coin_records_by_parent_ids(false, parents);
  co_return records;
}

TEST(Prefarm, SpendPrefarmPrintsBundlesTheNodeAdmits) {
  boost::asio::io_context io{1};
  const PrefarmHalves halves = prefarm_halves();
  const bytes32 pool_split(split_puzzle(halves.pool_half, kPh1, kPh2).get_tree_hash());
  const bytes32 farmer_split(split_puzzle(halves.farmer_half, kPh1, kPh2).get_tree_hash());
  // The split hashes have to be in the constants before the tools make a block, since the genesis
  // block takes its reward targets from them.
  JsonObject pre_farm;
  pre_farm.append("GENESIS_PRE_FARM_POOL_PUZZLE_HASH", Json("0x" + pool_split.to_string()));
  pre_farm.append("GENESIS_PRE_FARM_FARMER_PUZZLE_HASH", Json("0x" + farmer_split.to_string()));
  testing::TestBlockTools bt(test_constants(), {.const_dict = Json(std::move(pre_farm))});
  PrefarmNode node(io, bt, "blockchain_test_prefarm.db");

  const ProgramRun run = run_program(io, node.spend_prefarm_argv());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, fmt::format("{} {}\n", calculate_base_farmer_reward(0), halves.farmer_half)));
  EXPECT_TRUE(contains(run.out, "Ph1: " + kPh1.to_string() + "\nPh2: " + kPh2.to_string() + "\n"));
  EXPECT_TRUE(contains(run.out, "\n\n\nConditions\n\nConditions:\nCREATE_COIN: " + kPh1.to_string()));
  EXPECT_TRUE(contains(run.out, "\n\n\n\nFarmer to spend\n"));

  std::vector<SpendBundle> bundles;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // The report mixes text with bundles, each on one line of its own. Only lines that start with
    // the bundle's first key are parsed, and the ASSERT below makes sure there are two before they
    // are indexed.
    if (line.starts_with("{\"aggregated_signature\"")) bundles.push_back(SpendBundle::from_json_dict(Json::parse(line)));
  }
  ASSERT_EQ(bundles.size(), 2u);
  // Both in one block: the two pre-farm coins together hold more than a
  // 64-bit amount.
  for (const SpendBundle& bundle : bundles) {
    const Json answer = run_task(io, push(node.client(), bundle));
    EXPECT_EQ(answer.at("status").as_string(), "SUCCESS") << answer.dump();
  }
  // Farmed only after both bundles have been admitted, so that one block takes them together.
  const FullBlock block =
      run_task(io, node.scope().simulator().farm_new_transaction_block(FarmNewBlockProtocol{kPh1}));
  // Zero fees show that both coins were paid out in full.
  EXPECT_EQ(block.transactions_info->fees.value(), 0u);
  const std::uint64_t rewards[] = {calculate_pool_reward(0).value(), calculate_base_farmer_reward(0).value()};
  // The rewards are listed pool first, in the order in which the program prints its bundles. For
  // each, the two children must be equal, add up to the reward, and be confirmed in the block just
  // farmed.
  for (std::size_t i = 0; i < 2; ++i) {
    const Coin& spent = bundles[i].coin_spends.at(0).coin;
    EXPECT_EQ(spent.amount, rewards[i]);
    const std::vector<CoinRecord> made = run_task(io, children_of(&node.scope().node(), spent.name()));
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].coin.amount.value() + made[1].coin.amount.value(), rewards[i]);
    EXPECT_EQ(made[0].coin.amount, made[1].coin.amount);
    EXPECT_EQ(made[0].confirmed_block_index, block.height());
  }
  // Nothing may remain waiting, which confirms that both spends went into the block.
  EXPECT_EQ(node.scope().node().mempool_manager().mempool().size(), 0u);
}

TEST(Prefarm, SpendPrefarmStopsAtTheHashCheck) {
  boost::asio::io_context io{1};
  // The shared tools keep the usual pre-farm hashes, so the coins on this node are not locked with
  // the split puzzles and the program has to stop.
  PrefarmNode node(io, testing::shared_block_tools(), "blockchain_test_prefarm_elsewhere.db");
  const ProgramRun run = run_program(io, node.spend_prefarm_argv());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "spend_prefarm: error: The coin ")) << run.err;
  EXPECT_TRUE(contains(run.err, "not the split puzzle's")) << run.err;
  // The program prints the payout hashes before it looks at the coin, so they appear even in this
  // run. Conditions and bundles come after the check and must be absent.
  EXPECT_TRUE(contains(run.out, "Ph2: "));
  EXPECT_FALSE(contains(run.out, "Conditions"));
  EXPECT_FALSE(contains(run.out, "aggregated_signature"));

  // Payout addresses that are not the expected ones stop it before that.
  std::vector<std::string> argv = node.spend_prefarm_argv();
  // Exchanges the two expected hashes and leaves the addresses alone. Each value is still well
  // formed, so only the comparison with the decoded addresses can reject the call.
  std::swap(argv[5], argv[6]);
  const ProgramRun swapped = run_program(io, argv);
  EXPECT_EQ(swapped.status, 1);
  EXPECT_TRUE(contains(swapped.err, "are not the expected")) << swapped.err;
}

}  // namespace
}  // namespace morv::simulator
