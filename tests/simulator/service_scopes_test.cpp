// The in-process assembly: every service scope brought up together on one
// loop, each on a free port that it reads back, wired to the others, and
// torn down in reverse order (harvester before farmer, daemon last).
#include <gtest/gtest.h>

#include <set>

#include "morv/async/timeout.hpp"
#include "morv/consensus/proof_of_space.hpp"
#include "morv/timelord/timelord.hpp"
#include "support/service_scopes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"

namespace morv {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Drives the loop until `done` holds or `limit` passed.
bool wait_for(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::steady_clock::duration limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns without running
  // the loop, and one that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The services share this loop and their handlers run only while it is driven. A blocking
    // thread sleep here would stop the very work that is waited for.
    run_task(io, async::sleep(50ms));
  }
  return true;
}

TEST(ServiceScopes, FullSystemOnFreePorts) {
  boost::asio::io_context io{1};
  TestBlockTools& bt = shared_block_tools();
  const ConsensusConstants& constants = bt->constants();
  TempDir dir;

  // The declaration order follows the ports: the introducer's goes into the node, the node's into
  // the farmer and the timelord, the farmer's into the harvester. A scope moved above the one
  // whose port it reads would not compile.
  DaemonScope daemon(io, *bt);
  IntroducerScope introducer(io, *bt);
  FullNodeScope node(io, *bt, constants, {.db_name = "blockchain_test_scopes.db", .introducer_port = introducer.port()});
  FarmerScope farmer(io, *bt, bt.keychain(), dir.path() / "farmer", "127.0.0.1", constants, node.port());
  HarvesterScope harvester(io, *bt, dir.path() / "harvester", UnresolvedPeerInfo{"127.0.0.1", farmer.port()},
                           constants);
  TimelordScope timelord(io, *bt, constants, node.port(), false);
  const auto vdf_port = timelord.get().node->get_vdf_server_port();
  // The port is optional and is dereferenced just below, so the test has to stop here when it is
  // empty.
  ASSERT_TRUE(vdf_port);
  VdfClientsScope clients(io, "127.0.0.1", *vdf_port, 3, false,
                          {.vdf_client = MORV_VDF_CLIENT, .output_dir = dir.path()});

  // A set drops duplicates, so a size of 6 proves that the six listeners are on different ports;
  // two sharing one would give 5.
  const std::set<std::uint16_t> ports{daemon.port(), introducer.port(), node.port(), node.rpc_port(), farmer.port(),
                                      *vdf_port};
  EXPECT_EQ(ports.size(), 6u);
  EXPECT_FALSE(ports.contains(0));
  EXPECT_EQ(bt->config()["daemon_port"].as<std::uint16_t>(), daemon.port());

  // Links come up asynchronously, so each count is polled. The test is for equality: a surplus
  // peer that stays makes the wait time out just like a missing one.
  EXPECT_TRUE(wait_for(io, [&] { return harvester.service().server().connected_peers().size() == 1; }));
  // The farmer's two peers are the harvester, which was given the farmer's port, and the node,
  // whose port the farmer was given.
  EXPECT_TRUE(wait_for(io, [&] { return farmer.service().server().connected_peers().size() == 2; }));
  // The node's links: the farmer and the timelord.
  EXPECT_TRUE(wait_for(io, [&] { return node.service().server().connected_peers().size() == 2; }));
  EXPECT_TRUE(wait_for(io, [&] { return clients.state().active_processes.size() == 3; }));
}

// The whole path of a block: the timelord's signage points reach the
// farmer through node 0, the harvester (on roots made by `morv init`) finds
// a proof in one of its plot files, the farmer declares it and signs what
// the node asks for, and the timelord's infusion makes the node's first
// blocks.
TEST(ServiceScopes, FullSystemFarmsBlocksFromTheHarvestersPlots) {
  boost::asio::io_context io{1};
  TestBlockTools& shared = shared_block_tools();
  TempDir dir;
  FullSystemScope system(io, shared->constants(), shared,
                         {.connect_to_daemon = true,
                          .vdf_launcher = {.vdf_client = MORV_VDF_CLIENT, .output_dir = dir.path()}});
  ASSERT_NE(system.daemon(), nullptr);
  // Checked without a wait: the harvester's link to the farmer must already stand when the
  // constructor returns.
  EXPECT_EQ(system.harvester().service().server().connected_peers().size(), 1u);
  EXPECT_TRUE(wait_for(io, [&] { return system.vdf_clients().state().active_processes.size() == 3; }));

  FullNode& node = system.node(0).node();
  // An empty optional compares less than any height, so a node without a peak just means "not
  // yet". Real proofs and VDFs take time, hence 180 seconds in place of the default 20.
  ASSERT_TRUE(wait_for(io, [&] { return node.blockchain().get_peak_height() >= uint32(2); }, 180s));
  std::set<bytes32> plot_ids;
  {
    plotting::PlotManager& plots = system.harvester().get().node->plot_manager();
    // The lock covers the copying of the ids only; the braces release it before run_task drives
    // the loop again.
    const auto held = plots.lock();
    for (const auto& [path, info] : plots.plots()) plot_ids.insert(info.prover->get_id());
  }
  ASSERT_FALSE(plot_ids.empty());
  const FullBlockPtr block = run_task(io, node.block_store().get_full_block(node.blockchain().height_to_hash(uint32(1)).value()));
  ASSERT_TRUE(block);
  // This ties the block to the harvester: the plot id computed from the block's own proof must be
  // among the ids copied above.
  EXPECT_TRUE(plot_ids.contains(get_plot_id(block->reward_chain_block.proof_of_space)));
  EXPECT_EQ(block->foliage.foliage_block_data.farmer_reward_puzzle_hash, shared->farmer_ph());
}

TEST(ServiceScopes, SimulatorScopeFarmsAndRemovesItsDatabase) {
  boost::asio::io_context io{1};
  TestBlockTools& bt = shared_block_tools();
  const std::filesystem::path db = bt.root() / "blockchain_test_scope_sim.db";
  {
    FullNodeScope sim(io, *bt, bt->constants(), {.db_name = "blockchain_test_scope_sim.db", .simulator = true});
    EXPECT_FALSE(sim.simulator().auto_farm());
    run_task(io, sim.simulator().farm_new_transaction_block(FarmNewBlockProtocol{bt->farmer_ph()}));
    // One request leads to height 1 and not 0, because on an empty chain the genesis block is made
    // first.
    EXPECT_EQ(sim.node().blockchain().get_peak_height(), 1u);
    // Seeing the file while the scope lives gives the check after the braces its meaning; a wrong
    // path would otherwise pass as a removed file.
    EXPECT_TRUE(std::filesystem::exists(db));
  }
  EXPECT_FALSE(std::filesystem::exists(db));
  // The same name is used again, so the missing peak below shows that nothing of the simulator's
  // chain was left behind.
  FullNodeScope plain(io, *bt, bt->constants(), {.db_name = "blockchain_test_scope_sim.db"});
  EXPECT_THROW(plain.simulator(), std::logic_error);
  EXPECT_FALSE(plain.node().blockchain().get_peak_height());
}

TEST(ServiceScopes, RowsOfNodesOnBlockToolsOfTheirOwn) {
  boost::asio::io_context io{1};
  const ConsensusConstants& constants = shared_block_tools()->constants();
  std::vector<std::filesystem::path> dbs;
  {
    const auto two = setup_two_nodes(io, constants, {.db_version = 2});
    ASSERT_EQ(two->size(), 2u);
    EXPECT_NE(two->node(0).root(), two->node(1).root());
    EXPECT_NE(two->node(0).port(), two->node(1).port());
    EXPECT_EQ(two->block_tools(0).root(), two->node(0).root());
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(two->node(i).node().db_wrapper().db_version(), 2);
    // The files of a pair are not numbered like those of a longer row: node(1) has suffix 2 here,
    // but suffix 1 in the row of three below.
    EXPECT_TRUE(std::filesystem::exists(two->node(1).root() / "blockchain_test_2.db"));

    const auto three = setup_n_nodes(io, constants, 3);
    ASSERT_EQ(three->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // The paths are kept outside the block because the nodes are gone by the time their removal
      // is checked.
      dbs.push_back(three->node(i).root() / fmt::format("blockchain_test_{}.db", i));
      EXPECT_TRUE(std::filesystem::exists(dbs.back()));
    }
    // Two nodes of a row link like any two nodes.
    EXPECT_TRUE(run_task(io, three->node(0).service().server().start_client(
        PeerInfo{"127.0.0.1", three->node(1).port()})));
    // The dialling side is done when start_client returns, but the accepting side may list the
    // peer later, so its count is polled.
    EXPECT_TRUE(wait_for(io, [&] { return three->node(1).service().server().connected_peers().size() == 1; }));
  }
  for (const auto& db : dbs) EXPECT_FALSE(std::filesystem::exists(db)) << db;
}

TEST(ServiceScopes, FarmerWithSeveralHarvesters) {
  boost::asio::io_context io{1};
  TestBlockTools& bt = shared_block_tools();
  TempDir dir;
  {
    FarmerMultiHarvesterScope scopes(io, bt, 2, dir.path(), bt->constants());
    ASSERT_EQ(scopes.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "harvester_1" / "config" / "config.yaml"));
    EXPECT_TRUE(wait_for(io, [&] { return scopes.farmer().service().server().connected_peers().size() == 2; }));
  }
  // Made without starting: nothing listens and nobody dials.
  FarmerMultiHarvesterScope idle(io, bt, 1, dir.path() / "idle", bt->constants(), false);
  EXPECT_EQ(idle.farmer().port(), 0);
  EXPECT_TRUE(idle.farmer().service().server().connected_peers().empty());
}

TEST(ServiceScopes, DaemonHoldsTheLaunchLockOfItsRoot) {
  boost::asio::io_context io{1};
  TestBlockTools& bt = shared_block_tools();
  {
    DaemonScope daemon(io, *bt);
    // The first daemon is still alive and holds the lock, so a second one on the same root must
    // fail in its constructor.
    EXPECT_THROW(DaemonScope(io, *bt), std::runtime_error);
  }
  // The same construction succeeds once the braces have destroyed the first daemon, which shows
  // that the lock is released with the scope.
  DaemonScope again(io, *bt);
  EXPECT_NE(again.port(), 0);
}

}  // namespace
}  // namespace morv
