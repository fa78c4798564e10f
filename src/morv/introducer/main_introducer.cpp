// svc_introducer: the introducer service of the default root. Options
// "--<key> value" override keys of the `introducer` section.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/introducer/introducer.hpp"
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
    config["introducer"] = apply_config_cli(config["introducer"], args);
    initialize_service_logging("introducer", config);
    boost::asio::io_context io{1};
    auto introducer = introducer::create_introducer_service(io.get_executor(), root, config);
    introducer->service->setup_process_global_state();
    std::exception_ptr failure;
    boost::asio::co_spawn(io, introducer->service->run(), [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return 0;
  } catch (const CommandLineError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "svc_introducer: " << e.what() << "\n";
    return 1;
  }
}
