// svc_data_layer as a child process on a temporary root.

#include <fstream>

#include "data_layer_service/service_fixture.hpp"
#include "morv/async/child_process.hpp"
#include "morv/rpc/rpc_client.hpp"
#include "support/test_collateral.hpp"

namespace morv::data_layer::testing {
namespace {

TEST(DataLayerProgram, AnswersHealthzAndEndsWithStatusZeroOnTerm) {
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  YAML::Node config = prepare_root(root);
  const std::uint16_t rpc_port = morv::testing::find_available_listen_port("data layer rpc");
  config["data_layer"]["rpc_port"] = rpc_port;
  // Nothing listens for the wallet or the daemon: the service waits for
  // them and must still answer and stop.
  config["data_layer"]["wallet_peer"]["port"] = morv::testing::find_available_listen_port("wallet");
  config["daemon_port"] = morv::testing::find_available_listen_port("daemon");
  save_config(root, kConfigFileName, config);
  // The program makes its own certificates when they are missing.
  fs::remove_all(root / "config" / "ssl" / "data_layer");

  async::SpawnOptions env;
  env.environment = async::environment_with("MORV_ROOT", root.string());
  env.output_file = root / "out.txt";
  auto child = async::ChildProcess::spawn(io.get_executor(), {MORV_SVC_DATA_LAYER}, env);

  const rpc::RpcClient client = rpc::RpcClient::create(root, config, rpc_port);
  bool healthy = false;
  for (int i = 0; i < 300 && !healthy && !child->exited(); ++i) {
    try {
      const Json reply = run_task(io, client.healthz());
      healthy = reply.at("success") == Json(true);
    } catch (const std::exception&) {
      run_task(io, async::sleep(std::chrono::milliseconds(100)));
    }
  }
  ASSERT_TRUE(healthy) << morv::testing::read_file(root / "out.txt");
  EXPECT_TRUE(fs::exists(root / "config" / "ssl" / "data_layer" / "private_data_layer.crt"));

  child->terminate();
  const int code = run_task(io, child->wait());
  EXPECT_EQ(code, 0) << morv::testing::read_file(root / "out.txt");
}

}  // namespace
}  // namespace morv::data_layer::testing
