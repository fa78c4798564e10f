// svc_full_node: the full-node service of the default root. Options
// "--<key> value" override keys of the `full_node` section.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/consensus/constants.hpp"
#include "morv/full_node/full_node_service.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"

int main(int argc, char** argv) {
  using namespace morv;
  try {
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName);
    const std::vector<std::string> args(argv + 1, argv + argc);
    config["full_node"] = apply_config_cli(config["full_node"], args);
    initialize_service_logging("full_node", config);

    boost::asio::io_context io{1};
    auto full_node = create_full_node_service(io.get_executor(), root, config, default_constants());
    full_node->service->setup_process_global_state();
    std::exception_ptr failure;
    // The loop ends with the service: the signal handlers stay armed.
    boost::asio::co_spawn(io, full_node->service->run(), [&failure, &io](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return 0;
  } catch (const CommandLineError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "svc_full_node: " << e.what() << "\n";
    return 1;
  }
}
