// `show`, `peer`, `farm` and `netspace`, run as the real program against
// services started in this process on the block tools' root.

#include <gtest/gtest.h>

#include "cmds/status_fixture.hpp"
#include "cmds/stub_server.hpp"
#include "morv/farmer/farmer.hpp"
#include "morv/farmer/farmer_rpc_api.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/util/bech32m.hpp"

#include <fmt/format.h>

namespace morv::cmds::testing {
namespace {

using morv::testing::FarmerScope;
using morv::testing::FullNodeScope;
using morv::testing::HarvesterScope;

// Case-sensitive substring search. An empty `part` is found in any text, so the expectations below
// carry newlines, labels and padding to pin down a particular line.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The simulator with a chain of 12 transaction blocks and a few more that
// may not be.
class ChainTest : public StatusFixture {
 protected:
  // `io` and `bt` belong to the base class and so exist before `sim` is built on them. They also
  // outlive it: `sim` is destroyed first.
  ChainTest() : sim(io, *bt, bt->constants(), {.db_name = "blockchain_test_status.db", .simulator = true}) {}
  // `args` is taken by value so the command and the node's port can be put in front:
  // `on_node("netspace", {"-d", "0"})` runs `netspace -p <port> -d 0`.
  MorvRun on_node(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {command, "-p", std::to_string(sim.rpc_port())});
    return morv(args);
  }
  // Waits for each block before asking for the next, and appends to `hashes`, so a second call
  // continues the list. On an empty chain the first call already ends at height 1, above a genesis
  // block that is not recorded: n = 12 leaves the peak at 12 with 12 hashes.
  void farm_transaction_blocks(int n) {
    for (int i = 0; i < n; ++i)
      hashes.push_back(
          run(sim.simulator().farm_new_transaction_block(FarmNewBlockProtocol{bt->farmer_ph()})).header_hash());
  }
  // Reads the record from the node in this process, so the expected values do not pass through the
  // program being tested. The height must already be on the chain.
  const BlockRecord& record(std::uint32_t height) {
    return sim.node().blockchain().height_to_block_record(uint32(height));
  }

  FullNodeScope sim;
  // The entry at index i is the block at height i + 1, as long as every block came from
  // farm_transaction_blocks on a fresh chain: `hashes[4]` is block 5.
  std::vector<bytes32> hashes;
};

// The steps share one growing chain, so their order matters: the empty state comes first, then
// everything that expects a peak of 12, and last the extra blocks, which move the peak and are not
// added to `hashes`.
TEST_F(ChainTest, ShowStateFeesAndBlocks) {
  const MorvRun empty = on_node("show", {"-s"});
  ASSERT_EQ(empty.status, 0) << empty.out << empty.err;
  EXPECT_TRUE(contains(empty.out, "Network: testnet0    Port: ")) << empty.out;
  // No farmer override of the genesis challenge: the network's own.
  EXPECT_TRUE(contains(empty.out, "\nGenesis Challenge: " + bt->constants().GENESIS_CHALLENGE.to_string() + "\n"))
      << empty.out;
  EXPECT_TRUE(contains(empty.out, "Blockchain has no blocks yet\n"));
  // With nothing to list, the heading of the block table must be left out as well.
  EXPECT_FALSE(contains(empty.out, "Height: |"));

  farm_transaction_blocks(12);
  const MorvRun state = on_node("show", {"-s"});
  ASSERT_EQ(state.status, 0) << state.out << state.err;
  // The simulator's blocks are older than a synced node's peak may be.
  EXPECT_TRUE(contains(state.out, "Current Blockchain Status: Not Synced. Peak height: 12\n")) << state.out;
  EXPECT_TRUE(contains(state.out, "                  Height:         12\n\nEstimated network space: ")) << state.out;
  // Heights are right-aligned in nine columns: seven spaces before 12, eight before 3.
  EXPECT_TRUE(contains(state.out, "\n  Height: |   Hash:\n       12 | " + hashes.back().to_string() + "\n"));
  // Ten blocks, the newest first.
  EXPECT_TRUE(contains(state.out, "        3 | " + hashes[2].to_string() + "\n"));
  // Heights 12 down to 3 make ten rows, so height 2 is the first one left out. The eight spaces
  // keep this text from matching the row of height 12, where a 1 stands before the 2.
  EXPECT_FALSE(contains(state.out, "        2 | "));

  // No transaction was submitted in this test, which is why the spend count, the rate and the
  // estimates are all expected to be zero.
  const MorvRun fees = on_node("show", {"-f"});
  ASSERT_EQ(fees.status, 0) << fees.out << fees.err;
  // The output begins with the reply as one JSON object, and the readable table follows after its
  // closing brace.
  EXPECT_TRUE(fees.out.starts_with("{\"current_fee_rate\": 0.0, \"estimates\": [0, 0, 0], ")) << fees.out;
  EXPECT_TRUE(contains(fees.out, "}\n\n\n  Mempool max cost: ")) << fees.out;
  EXPECT_TRUE(contains(fees.out, "\n     Mempool count:            0 spends\n"));
  EXPECT_TRUE(contains(fees.out, "\n      Block height:           12\n"));
  EXPECT_TRUE(contains(fees.out, "\n          Fee rate:          0.0 grints per ZOBU cost\n"));
  // The lines for 1, 2 and 5 minutes correspond in number to the three entries of `estimates`
  // above. The singular "minute" is padded to line up with the plurals.
  EXPECT_TRUE(contains(fees.out, "\nFee Rate Estimates:\n    1  minute: 0.000 grint per ZOBU cost\n"
                                 "    2 minutes: 0.000 grint per ZOBU cost\n    5 minutes: 0.000 grint per ZOBU cost\n\n"))
      << fees.out;

  const MorvRun by_height = on_node("show", {"-bh", "5"});
  EXPECT_EQ(by_height.out, "Header hash of block 5: " + hashes[4].to_string() + "\n") << by_height.err;
  // A height above the peak gets a message on the standard output, in place of a hash.
  EXPECT_EQ(on_node("show", {"-bh", "99"}).out, "Block height 99 not found\n");

  // A transaction block, and the genesis block's record has no previous one.
  const MorvRun block = on_node("show", {"-b", hashes[4].to_string()});
  ASSERT_EQ(block.status, 0) << block.out << block.err;
  const BlockRecord& r5 = record(5);
  // The hash is passed without 0x here and printed with it. The later query for the plain block
  // passes the prefix, so both spellings are covered.
  EXPECT_TRUE(contains(block.out, "Block Height           5\nHeader Hash            0x" + hashes[4].to_string() + "\n"))
      << block.out;
  // A block's weight is the running total of the difficulties up to it, so block 5's own
  // difficulty is its weight less that of block 4.
  EXPECT_TRUE(contains(block.out, fmt::format("\nDifficulty             {}\n",
                                              checked_sub<uint128>(r5.weight, record(4).weight))));
  EXPECT_TRUE(contains(block.out, "\nIs a Transaction Block?True\n"));
  EXPECT_TRUE(contains(block.out, "\nPoSpace 'k' Size       18\n"));
  // The record stores a puzzle hash while the program prints an address, so the expectation
  // encodes it with the prefix `tzunt`. Nothing is matched after the address.
  EXPECT_TRUE(contains(block.out, "\nFarmer Address         " + encode_puzzle_hash(r5.farmer_puzzle_hash, "tzunt")));
  EXPECT_TRUE(contains(block.out, fmt::format("\nFees Amount            {}\n\n", r5.fees.value())));

  // Blocks that may skip the transaction part, until one does.
  std::optional<std::uint32_t> plain;
  // Whether a block farmed this way is a transaction block is not up to the test, so it tries up
  // to 20 times and stops at the first that is not. If all 20 are, `plain` stays empty and the
  // assertion after the loop ends the test before it is dereferenced.
  for (int i = 0; i < 20 && !plain; ++i) {
    run(sim.simulator().farm_new_block(FarmNewBlockProtocol{bt->farmer_ph()}));
    const BlockRecord peak = *sim.node().blockchain().get_peak();
    if (!peak.is_transaction_block()) plain = peak.height.value();
  }
  ASSERT_TRUE(plain);
  // The hash comes from the node's record because the blocks of the loop above were never added to
  // `hashes`.
  const MorvRun plain_block = on_node("show", {"-b", "0x" + record(*plain).header_hash.to_string()});
  // These fields have no value outside a transaction block. Each label must still be printed, with
  // the same text in place of the figure.
  for (const char* label : {"Timestamp              ", "Cost                   ", "Tx Filter Hash         ",
                            "Fees Amount            "})
    EXPECT_TRUE(contains(plain_block.out, std::string("\n") + label + "Not a transaction block\n")) << plain_block.out;
  EXPECT_TRUE(contains(plain_block.out, "\nIs a Transaction Block?False\n"));
  // The state of a non-transaction peak shows the time of the block before.
  EXPECT_TRUE(contains(on_node("show", {"-s"}).out, "      Time: "));

  // 64 hex digits have the form of a header hash, so the request gets as far as the lookup and
  // reports that no such block exists.
  const std::string unknown(64, 'a');
  EXPECT_EQ(on_node("show", {"-b", unknown}).out, "Block with header hash " + unknown + " not found\n");
}

TEST_F(ChainTest, NetspaceComparesWithTheGenesisBelowTheDelta) {
  // Has to run before any block is farmed: it covers the chain without a peak.
  EXPECT_EQ(on_node("netspace", {}).out, "No blocks in blockchain\n");
  farm_transaction_blocks(4);
  const MorvRun space = on_node("netspace", {});
  ASSERT_EQ(space.status, 0) << space.out << space.err;
  // Without `-d` the default delta applies. A peak of 4 is below it, so the older block is the
  // genesis at height 0 rather than a negative height.
  EXPECT_TRUE(space.out.starts_with("Older Block\nBlock Height: 0\nWeight:           ")) << space.out;
  EXPECT_TRUE(contains(space.out, "\nHeader Hash:      0x" + record(0).header_hash.to_string() + "\n\nNewer Block\n"
                                  "Block Height: 4\n"));
  EXPECT_TRUE(contains(space.out, " MiB\n"));

  // `-s` puts the named block in the place of the peak as the newer one. `hashes[2]` is height 3,
  // and a delta of 2 leads to the older block at 3 - 2 = 1.
  const MorvRun from = on_node("netspace", {"-d", "2", "-s", hashes[2].to_string()});
  EXPECT_TRUE(from.out.starts_with("newer_height 3\nOlder Block\nBlock Height: 1\n")) << from.out;
  const std::string unknown(64, 'b');
  EXPECT_EQ(on_node("netspace", {"-s", unknown}).out, "Block header hash " + unknown + " not found.\n");
  // A delta of 0 asks for the space between a block and itself.
  const MorvRun zero = on_node("netspace", {"-d", "0"});
  // Unlike the unknown hash above, this request is refused by the node, and the program ends with
  // status 1.
  EXPECT_EQ(zero.status, 1);
  EXPECT_TRUE(contains(zero.out, "Exception from 'full_node' ")) << zero.out;
}

TEST_F(ChainTest, PeerTableAddAndRemove) {
  // Each row pairs extra arguments with text the output must contain. They run while the node has
  // no peers, so `-c` prints the bare heading. A node id is named by eight characters: "abc" is
  // refused as invalid, while "abcdefgh" is looked up and not found. For the free port the
  // expected text stops before the number, which the row does not keep.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"-a", "127.0.0.1"}, "Enter a valid IP and port in the following format: 10.5.4.3:8000\n"},
      {{"-a", "127.0.0.1:port"}, "Connecting to 127.0.0.1, port\nFailed to connect to 127.0.0.1:port\n"},
      {{"-a", "127.0.0.1:" + std::to_string(free_port())}, "Failed to connect to 127.0.0.1:"},
      {{"-r", "abc"}, "Invalid NodeID. Do not include '.'\n"},
      {{"-r", "abcdefgh"}, "NodeID abcdefgh... not found\n"},
      {{"-c"}, "Connections:\nType      IP                                      Ports       NodeID      "
               "Last Connect      MiB Up|Dwn\n"},
  };
  for (const auto& [args, text] : refusals) {
    std::vector<std::string> all{"peer", "full_node", "-p", std::to_string(sim.rpc_port())};
    all.insert(all.end(), args.begin(), args.end());
    const MorvRun run = morv(all);
    // A refused request still ends with status 0, so the printed text is what tells the outcomes
    // apart. Inside this loop `run` is the program's result and hides the fixture's method of that
    // name.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, text)) << args[0] << ": " << run.out;
  }

  // Another node, with certificates (and so a node id) of its own.
  morv::testing::TestBlockTools other;
  // Both nodes run on the same loop, so they can complete their handshake while the program is
  // being served. The second has a database name of its own, and `other` is declared first so that
  // it outlives the node using it.
  FullNodeScope peer_node(io, *other, other->constants(), {.db_name = "blockchain_test_status_peer.db"});
  const std::string address = "127.0.0.1:" + std::to_string(peer_node.port());
  const MorvRun added = morv({"peer", "full_node", "-p", std::to_string(sim.rpc_port()), "-a", address});
  EXPECT_EQ(added.out, "Connecting to 127.0.0.1, " + std::to_string(peer_node.port()) + "\n") << added.err;
  const MorvRun table = morv({"peer", "full_node", "-p", std::to_string(sim.rpc_port()), "-c"});
  // The address has nine characters and is followed by 30 spaces, a column of 39.
  EXPECT_TRUE(contains(table.out, fmt::format("\nFULL_NODE 127.0.0.1{}", std::string(30, ' ')))) << table.out;
  // The peer's port follows the slash, left-aligned in five columns and a space. The node id comes
  // straight after it, so this text locates the id without knowing the local port before the
  // slash.
  const std::string ports = fmt::format("/{:<5} ", peer_node.port());
  const std::size_t at = table.out.find(ports);
  ASSERT_NE(at, std::string::npos) << table.out;
  // Eight characters of the id are printed, then "... ". They are taken from the table because
  // they are also what `-r` accepts.
  const std::string prefix = table.out.substr(at + ports.size(), 8);
  EXPECT_EQ(table.out.substr(at + ports.size() + 8, 4), "... ");
  EXPECT_TRUE(contains(table.out, "\n" + std::string(50, ' ') + "-Height: ")) << table.out;
  EXPECT_TRUE(contains(table.out, "    -Trusted: True\n")) << table.out;

  // Removing the peer by the printed prefix shows that the output of `-c` can be used as the input
  // of `-r`.
  const MorvRun removed = morv({"peer", "full_node", "-p", std::to_string(sim.rpc_port()), "-r", prefix});
  EXPECT_EQ(removed.out, "Attempting to disconnect NodeID " + prefix + "\nNodeID " + prefix +
                             "... FULL_NODE 127.0.0.1 disconnected\n");
}

// Three stages in a fixed order: a farmer without harvesters, the same farmer after one has loaded
// its plots, and finally ports where no service listens.
TEST_F(ChainTest, FarmSummaryWithAndWithoutPlots) {
  farm_transaction_blocks(2);
  FarmerScope farmer(io, *bt, bt.keychain(), keys.path() / "farmer", "127.0.0.1", bt->constants(), sim.port());
  // Puts the running farmer's own routes behind a server, since the scope above is used without
  // one. Declared after `farmer`, it is closed and drained while the farmer still exists.
  StubServer rpc(io, *bt, std::make_shared<farmer::FarmerRpcApi>(farmer.get().node));
  // Used for both runs below. The wallet's port is picked once and nothing is started on it, so
  // both summaries do without a wallet.
  const std::vector<std::string> summary{"farm", "summary", "-p", std::to_string(sim.rpc_port()), "-fp", rpc.port(),
                                         "-wp", std::to_string(free_port())};
  const MorvRun no_plots = morv(summary);
  ASSERT_EQ(no_plots.status, 0) << no_plots.out << no_plots.err;
  EXPECT_TRUE(contains(no_plots.out, "Farming status: Not synced or not connected to peers\n")) << no_plots.out;
  EXPECT_TRUE(contains(no_plots.out, "Plot count for all harvesters: 0\nTotal size of plots: 0.000 MiB, 0.000 MiBe "
                                     "(effective)\nEstimated network space: "));
  EXPECT_TRUE(contains(no_plots.out, "\nExpected time to win: Never (no plots)\n"));
  // The wallet does not answer.
  EXPECT_TRUE(contains(no_plots.out, "Connection error. Check if wallet rpc is running at "));
  EXPECT_TRUE(no_plots.out.ends_with(
      "For details on farmed rewards and fees you should run 'morv start wallet' and 'morv wallet show'\n"));

  // Started only now, so that the summary above is certain to see a farmer with no plots.
  HarvesterScope harvester(io, *bt, keys.path() / "harvester", UnresolvedPeerInfo{"127.0.0.1", farmer.port()},
                           bt->constants());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // True once the farmer lists exactly one harvester that reports plots and no longer carries a
  // `syncing` entry. Stopping at the first reported plots could compare two different counts, as
  // loading might go on between the reading here and the program's run.
  const auto loaded = [&] {
    const Json all = farmer.get().node->get_harvesters(true);
    const JsonArray& list = all.at("harvesters").as_array();
    return list.size() == 1 && list[0].find("syncing") == nullptr && list[0].at("plots").as_int<uint64>() > 0u;
  };
  // The pause runs as a task on `io`, because the harvester and the farmer make progress only
  // while that loop runs. Blocking the thread would stall them until the deadline.
  while (!loaded() && std::chrono::steady_clock::now() < deadline)
    run(async::sleep(std::chrono::milliseconds(50)));
  ASSERT_TRUE(loaded());
  // The expected count is read from the farmer, so the test does not depend on how many plots the
  // block tools made.
  const std::uint64_t plots =
      farmer.get().node->get_harvesters(true).at("harvesters").as_array()[0].at("plots").as_int<uint64>().value();
  const MorvRun with_plots = morv(summary);
  // One harvester gives the singular heading "Local Harvester"; two on the local machine give the
  // plural, as the stub farmer's test shows.
  EXPECT_TRUE(contains(with_plots.out, fmt::format("Local Harvester\n   {} plots of size: ", plots))) << with_plots.out;
  EXPECT_TRUE(contains(with_plots.out, fmt::format("Plot count for all harvesters: {}\n", plots)));
  EXPECT_TRUE(contains(with_plots.out, "\nExpected time to win: "));
  // The time itself depends on the estimated space, so the test checks just that the answer for no
  // plots is gone.
  EXPECT_FALSE(contains(with_plots.out, "Never"));

  // Nothing answers: every figure unknown, every line still printed.
  const MorvRun nothing = morv({"farm", "summary", "-p", std::to_string(free_port()), "-fp",
                                std::to_string(free_port()), "-wp", std::to_string(free_port())});
  EXPECT_TRUE(contains(nothing.out, "Farming status: Not available\nPlot count: Unknown\nTotal size of plots: Unknown\n"
                                    "Estimated network space: Unknown\nExpected time to win: Unknown\n"))
      << nothing.out;
}

// A farmer that reports what the test gives it.
class StubFarmerApi final : public rpc::RpcApi {
 public:
  std::string service_name() const override { return "morv_farmer"; }
  // The handlers ignore the request and call static members, so they capture nothing and do not
  // depend on this object's lifetime.
  rpc::RouteTable get_routes() override {
    return {{"/get_harvesters_summary", [](Json) -> async::Task<Json> { co_return harvesters(); }},
            {"/get_signage_points", [](Json) -> async::Task<Json> { co_return signage_points(); }}};
  }

  // Every plot counts as 1 GiB raw and 2 GiBe effective: 2 plots give 2 << 30 and 2 << 31 bytes,
  // printed as 2.000 GiB and 4.000 GiBe. `initial_sync` holds the files processed and the total;
  // without it the `syncing` key is left out altogether.
  static Json harvester(const std::string& host, const std::string& node_id, std::uint64_t plots,
                        std::optional<std::pair<int, int>> initial_sync = std::nullopt) {
    JsonObject h;
    h.append("connection", Json(JsonObject{{"node_id", Json("0x" + node_id)}, {"host", Json(host)},
                                           {"port", Json(8448)}}));
    h.append("plots", Json(plots));
    h.append("total_plot_size", Json(plots << 30));
    h.append("total_effective_plot_size", Json(plots << 31));
    if (initial_sync)
      h.append("syncing", Json(JsonObject{{"initial", Json(true)},
                                          {"plot_files_processed", Json(initial_sync->first)},
                                          {"plot_files_total", Json(initial_sync->second)}}));
    return Json(std::move(h));
  }
  static Json harvesters() {
    JsonArray list{harvester("127.0.0.1", "aa", 2), harvester("::1", "bb", 0, std::pair{3, 7}),
                   harvester("10.0.0.5", "cc", 1), harvester("10.0.0.6", "dd", 4), harvester("10.0.0.5", "ee", 1)};
    return Json(JsonObject{{"harvesters", Json(std::move(list))}});
  }
  static Json signage_points() {
    JsonArray list;
    // Listed with the oldest first, the reverse of what the program has to print. Point i repeats
    // its digit 64 times as the challenge hash, which works for a single digit.
    for (int i = 1; i <= 3; ++i)
      list.push_back(Json(JsonObject{
          {"signage_point", Json(JsonObject{{"challenge_hash", Json("0x" + std::string(64, static_cast<char>('0' + i)))},
                                            {"signage_point_index", Json(i)}})},
          {"proofs", Json(JsonArray{})}}));
    return Json(JsonObject{{"signage_points", Json(std::move(list))}});
  }
};

// A function of its own marked noreturn, so the handler that calls it can keep a co_return after
// the call.
[[noreturn]] void refuse_not_logged_in() { throw rpc::RpcError("not logged in"); }

// A wallet that reports farmed amounts, or (`logged_in` false) fails the
// route.
class StubWalletApi final : public rpc::RpcApi {
 public:
  explicit StubWalletApi(bool logged_in) : logged_in_(logged_in) {}
  std::string service_name() const override { return "morv_wallet"; }
  // The flag selects the handler when the table is built, so neither handler has to capture it.
  rpc::RouteTable get_routes() override {
    if (!logged_in_)
      return {{"/get_farmed_amount", [](Json) -> async::Task<Json> {
                 // The co_return that follows is never reached, but it makes the lambda a
                 // coroutine: the exception is then delivered through the task instead of leaving
                 // the call itself.
                 refuse_not_logged_in();
                 co_return Json();
               }}};
    // One coin is 10^12 of these units: 1'750'000'000'000 prints as 1.75 and the fee of 25 as
    // 0.000000000025. The block rewards are the farmer's and the pool's parts together, 0.25 +
    // 1.75 = 2.
    return {{"/get_farmed_amount", [](Json) -> async::Task<Json> {
               co_return Json(JsonObject{{"farmed_amount", Json(std::uint64_t{1'750'000'000'000})},
                                         {"fee_amount", Json(std::uint64_t{25})},
                                         {"farmer_reward_amount", Json(std::uint64_t{250'000'000'000})},
                                         {"pool_reward_amount", Json(std::uint64_t{1'750'000'000'000})},
                                         {"last_height_farmed", Json(7)}});
             }}};
  }

 private:
  bool logged_in_;
};

TEST_F(StatusFixture, FarmSummaryGroupsHarvestersAndChallengesListNewestFirst) {
  StubServer farmer(io, *bt, std::make_shared<StubFarmerApi>());
  StubServer wallet(io, *bt, std::make_shared<StubWalletApi>(true));
  StubServer locked_wallet(io, *bt, std::make_shared<StubWalletApi>(false));
  const std::string port = farmer.port();
  // No node listens on its port, so the figures that need the chain are unknown, while those from
  // the farmer and the wallet are still shown.
  const MorvRun summary =
      morv({"farm", "summary", "-fp", port, "-p", std::to_string(free_port()), "-wp", wallet.port()});
  EXPECT_TRUE(contains(summary.out,
                       "Farming status: Not available\n"
                       "Total morv farmed: 1.75\n"
                       "User transaction fees: 0.000000000025\n"
                       "Block rewards: 2\n"
                       "Last height farmed: 7\n"
                       "Local Harvesters\n"
                       "   2 plots of size: 2.000 GiB raw, 4.000 GiBe (effective)\n"
                       "   Loading plots: 3 / 7\n"
                       "Remote Harvesters for IP: 10.0.0.5\n"
                       "   1 plots of size: 1.000 GiB raw, 2.000 GiBe (effective)\n"
                       "   1 plots of size: 1.000 GiB raw, 2.000 GiBe (effective)\n"
                       "Remote Harvester for IP: 10.0.0.6\n"
                       "   4 plots of size: 4.000 GiB raw, 8.000 GiBe (effective)\n"
                       "Plot count for all harvesters: 8\n"
                       "Total size of plots: 8.000 GiB, 16.000 GiBe (effective)\n"
                       "Estimated network space: Unknown\n"
                       "Expected time to win: Unknown\n"
                       "Note: log into your key using 'morv wallet show' to see rewards for each key\n"))
      << summary.out;
  const MorvRun locked =
      morv({"farm", "summary", "-fp", port, "-p", std::to_string(free_port()), "-wp", locked_wallet.port()});
  // A wallet that answers with an error is reported differently from one that cannot be reached:
  // its message is shown, and the closing hint no longer mentions starting the wallet.
  EXPECT_TRUE(contains(locked.out, "Exception from 'wallet' ")) << locked.out;
  EXPECT_TRUE(locked.out.ends_with("For details on farmed rewards and fees you should run 'morv wallet show'\n"));

  const std::string all = "Hash: 0x" + std::string(64, '3') + " Index: 3\nHash: 0x" + std::string(64, '2') +
                          " Index: 2\nHash: 0x" + std::string(64, '1') + " Index: 1\n";
  // A limit of 0 means no limit: all three points are printed.
  EXPECT_EQ(morv({"farm", "challenges", "-fp", port, "-l", "0"}).out, all);
  // The last "Hash:" starts the line of the oldest point, so cutting there leaves the two newest,
  // 3 and 2.
  EXPECT_EQ(morv({"farm", "challenges", "-fp", port, "-l", "2"}).out, all.substr(0, all.rfind("Hash:")));
}

TEST_F(StatusFixture, ShowMovedOptionsAndHelp) {
  // Without any option the command prints its help and succeeds; no node is running for it to ask.
  const MorvRun help = morv({"show"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "Show node information"));
  // The old options produce a notice each and are not carried out. The program then goes on to
  // contact the node, which fails because nothing listens on the free port.
  const MorvRun moved = morv({"show", "-p", std::to_string(free_port()), "-c", "-a", "1.2.3.4:5", "-r", "abcdefgh",
                              "-wp", "1"});
  EXPECT_TRUE(moved.out.starts_with("'morv show -c' has been renamed to 'morv peer full_node -c' \n"
                                    "'morv show -a' has been renamed to 'morv peer full_node -a' \n"
                                    "'morv show -r' has been renamed to 'morv peer full_node -r' \n"
                                    "'morv show -wp' is not used, please remove it from your command.\n"
                                    "Connection error. Check if full node rpc is running at "))
      << moved.out;
}

}  // namespace
}  // namespace morv::cmds::testing
