// `show`, run as the real program against services started in this
// process on the block tools' root.

#include <gtest/gtest.h>

#include "cmds/status_fixture.hpp"

namespace morv::cmds::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ShowTest : public StatusFixture {
 protected:
  ShowTest() : sim(io, *bt, bt->constants(), {.db_name = "blockchain_test_show.db", .simulator = true}) {}
  MorvRun show(std::vector<std::string> args) {
    args.insert(args.begin(), {"show", "-p", std::to_string(sim.rpc_port())});
    return morv(args);
  }
  morv::testing::FullNodeScope sim;
};

TEST_F(ShowTest, StateWithoutAndWithAPeak) {
  const MorvRun empty = show({"-s"});
  ASSERT_EQ(empty.status, 0) << empty.out << empty.err;
  EXPECT_TRUE(contains(empty.out, "Network: testnet0    Port: ")) << empty.out;
  EXPECT_TRUE(contains(empty.out, "\nGenesis Challenge: " + bt->constants().GENESIS_CHALLENGE.to_string() + "\n"))
      << empty.out;
  EXPECT_TRUE(contains(empty.out, "Blockchain has no blocks yet\n"));
  EXPECT_FALSE(contains(empty.out, "Height: |"));

  std::vector<bytes32> hashes;
  for (int i = 0; i < 12; ++i) {
    const FullBlock b = run(sim.simulator().farm_new_transaction_block(FarmNewBlockProtocol{bt->farmer_ph()}));
    hashes.push_back(b.header_hash());
  }
  const MorvRun state = show({"-s"});
  ASSERT_EQ(state.status, 0) << state.out << state.err;
  // The simulator's blocks are older than a synced node's peak may be.
  EXPECT_TRUE(contains(state.out, "Current Blockchain Status: Not Synced. Peak height: 12\n")) << state.out;
  EXPECT_TRUE(contains(state.out, "                  Height:         12\n\nEstimated network space: ")) << state.out;
  EXPECT_TRUE(contains(state.out, "\n  Height: |   Hash:\n       12 | " + hashes.back().to_string() + "\n"));
  // Ten blocks, the newest first.
  EXPECT_TRUE(contains(state.out, "        3 | " + hashes[2].to_string() + "\n"));
  EXPECT_FALSE(contains(state.out, "        2 | "));
}

TEST_F(ShowTest, MovedOptionsAndHelp) {
  const MorvRun help = morv({"show"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "Show node information"));
  const MorvRun moved = show({"-c", "-a", "1.2.3.4:5", "-r", "abcdefgh", "-wp", "1"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out,
            "'morv show -c' has been renamed to 'morv peer full_node -c' \n"
            "'morv show -a' has been renamed to 'morv peer full_node -a' \n"
            "'morv show -r' has been renamed to 'morv peer full_node -r' \n"
            "'morv show -wp' is not used, please remove it from your command.\n");
}

}  // namespace
}  // namespace morv::cmds::testing
