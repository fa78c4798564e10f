// The in-process assembly: every service scope brought up together on one
// loop, each on a free port that it reads back, wired to the others, and
// torn down in reverse order (harvester before farmer, daemon last).
#include <gtest/gtest.h>

#include <set>

#include "morv/async/timeout.hpp"
#include "morv/timelord/timelord.hpp"
#include "support/service_scopes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_block_tools.hpp"

namespace morv {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Drives the loop until `done` holds or 20 s passed.
bool wait_for(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    run_task(io, async::sleep(50ms));
  }
  return true;
}

TEST(ServiceScopes, FullSystemOnFreePorts) {
  boost::asio::io_context io{1};
  TestBlockTools& bt = shared_block_tools();
  const ConsensusConstants& constants = bt->constants();
  TempDir dir;

  DaemonScope daemon(io, *bt);
  IntroducerScope introducer(io, *bt);
  FullNodeScope node(io, *bt, constants, {.db_name = "blockchain_test_scopes.db", .introducer_port = introducer.port()});
  FarmerScope farmer(io, *bt, bt.keychain(), dir.path() / "farmer", "127.0.0.1", constants, node.port());
  HarvesterScope harvester(io, *bt, dir.path() / "harvester", UnresolvedPeerInfo{"127.0.0.1", farmer.port()},
                           constants);
  TimelordScope timelord(io, *bt, constants, node.port(), false);
  const auto vdf_port = timelord.get().node->get_vdf_server_port();
  ASSERT_TRUE(vdf_port);
  VdfClientsScope clients(io, "127.0.0.1", *vdf_port, 3, false,
                          {.vdf_client = MORV_VDF_CLIENT, .output_dir = dir.path()});

  const std::set<std::uint16_t> ports{daemon.port(), introducer.port(), node.port(), node.rpc_port(), farmer.port(),
                                      *vdf_port};
  EXPECT_EQ(ports.size(), 6u);
  EXPECT_FALSE(ports.contains(0));
  EXPECT_EQ(bt->config()["daemon_port"].as<std::uint16_t>(), daemon.port());

  EXPECT_TRUE(wait_for(io, [&] { return harvester.service().server().connected_peers().size() == 1; }));
  EXPECT_TRUE(wait_for(io, [&] { return farmer.service().server().connected_peers().size() == 2; }));
  // The node's links: the farmer and the timelord.
  EXPECT_TRUE(wait_for(io, [&] { return node.service().server().connected_peers().size() == 2; }));
  EXPECT_TRUE(wait_for(io, [&] { return clients.state().active_processes.size() == 3; }));
}

TEST(ServiceScopes, SimulatorScopeFarmsAndRemovesItsDatabase) {
  boost::asio::io_context io{1};
  TestBlockTools& bt = shared_block_tools();
  const std::filesystem::path db = bt.root() / "blockchain_test_scope_sim.db";
  {
    FullNodeScope sim(io, *bt, bt->constants(), {.db_name = "blockchain_test_scope_sim.db", .simulator = true});
    EXPECT_FALSE(sim.simulator().auto_farm());
    run_task(io, sim.simulator().farm_new_transaction_block(FarmNewBlockProtocol{bt->farmer_ph()}));
    EXPECT_EQ(sim.node().blockchain().get_peak_height(), 1u);
    EXPECT_TRUE(std::filesystem::exists(db));
  }
  EXPECT_FALSE(std::filesystem::exists(db));
  FullNodeScope plain(io, *bt, bt->constants(), {.db_name = "blockchain_test_scope_sim.db"});
  EXPECT_THROW(plain.simulator(), std::logic_error);
  EXPECT_FALSE(plain.node().blockchain().get_peak_height());
}

}  // namespace
}  // namespace morv
