// svc_wallet: the wallet service of the default root. Options "--<key>
// value" override keys of the `wallet` section. A wallet section with
// `testing` set runs on the test constants and network "testnet0", on a
// database of its own. MORV_INSTRUMENT_WALLET set: the run's task timings
// are recorded.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/consensus/constants.hpp"
#include "morv/diagnostics/task_timing.hpp"
#include "morv/rpc/wallet/wallet_rpc_api.hpp"
#include "morv/server/service_main.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"
#include "morv/wallet/assets/asset_wallets.hpp"
#include "morv/wallet/service/wallet_service.hpp"

int main(int argc, char** argv) {
  using namespace morv;
  return server::service_main("svc_wallet", [&] {
    const diagnostics::TaskInstrumentation instrumentation(std::getenv("MORV_INSTRUMENT_WALLET") != nullptr);
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName);
    const std::vector<std::string> args(argv + 1, argv + argc);
    YAML::Node section = apply_config_cli(config["wallet"], args);
    const ConsensusConstants* constants = &default_constants();
    if (section["testing"] && section["testing"].as<bool>()) {
      constants = &test_constants();
      section["database_path"] = config_require<std::string>(section, "database_path") + "_simulation";
      section["selected_network"] = "testnet0";
    }
    config["wallet"] = section;
    initialize_service_logging("wallet", config);

    boost::asio::io_context io{1};
    wallet::WalletServiceOptions options;
    options.make_rpc_api = [](std::shared_ptr<wallet::WalletNode> node) -> std::shared_ptr<rpc::RpcApi> {
      return std::make_shared<wallet::WalletRpcApi>(std::move(node));
    };
    wallet::register_asset_wallets(options.dependencies.hooks);
    auto wallet = wallet::create_wallet_service(io.get_executor(), root, config, *constants, nullptr, true, std::move(options));
    server::run_service(io, *wallet->service);
  });
}
