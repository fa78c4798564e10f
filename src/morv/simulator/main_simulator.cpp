// svc_simulator: the simulator service of the default root. Options
// "--<key> value" override keys of the `full_node` section. A root without
// a configuration is made first (see prepare_simulator_root); without a
// configured key the simulator farms with a key of its own.

#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/server/service_main.hpp"
#include "morv/simulator/simulator_service.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/keychain/keychain.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"

int main(int argc, char** argv) {
  using namespace morv;
  return server::service_main("svc_simulator", [&] {
    const auto root = default_root_path();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (simulator::prepare_simulator_root(root, std::cout)) std::cout << "Made a simulator root in " << root << "\n";
    YAML::Node config = load_config(root, kConfigFileName);
    config["full_node"] = apply_config_cli(config["full_node"], args);

    keychain::Keychain keychain;
    auto bt = simulator::create_simulator_block_tools(root, simulator::plan_simulator_start(config), keychain);
    config = bt->config();
    config["full_node"] = apply_config_cli(config["full_node"], args);
    initialize_service_logging("full_node", config);

    boost::asio::io_context io{1};
    auto service = simulator::create_full_node_simulator_service(io.get_executor(), root, config, *bt);
    simulator::print_simulator_access(std::cout, root, config);
    server::run_service(io, *service->service);
  });
}
