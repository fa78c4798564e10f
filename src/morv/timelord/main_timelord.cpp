// svc_timelord: the timelord service of the default root. Options
// "--<key> value" override keys of the `timelord` section.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/consensus/constants.hpp"
#include "morv/timelord/timelord_service.hpp"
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
    config["timelord"] = apply_config_cli(config["timelord"], args);
    initialize_service_logging("timelord", config);

    boost::asio::io_context io{1};
    auto timelord = timelord::create_timelord_service(io.get_executor(), root, config, default_constants());
    timelord->service->setup_process_global_state();
    std::exception_ptr failure;
    // The signal handlers keep the loop busy: it ends with the service.
    boost::asio::co_spawn(io, timelord->service->run(), [&](std::exception_ptr e) {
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
    std::cerr << "svc_timelord: " << e.what() << "\n";
    return 1;
  }
}
