// svc_introducer: the introducer service of the default root. Options
// "--<key> value" override keys of the `introducer` section.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/introducer/introducer.hpp"
#include "morv/server/service_main.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"

// Prepares the configuration and logging, then builds the introducer and runs it on a
// single-threaded event loop, all inside the callback given to service_main.
int main(int argc, char** argv) {
  using namespace morv;
  return server::service_main("svc_introducer", [&] {
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Merged before logging and the service read the section, so overrides reach both.
    config["introducer"] = apply_config_cli(config["introducer"], args);
    initialize_service_logging("introducer", config);
    // Must outlive the introducer, which is built on its executor.
    boost::asio::io_context io{1};
    auto introducer = introducer::create_introducer_service(io.get_executor(), root, config);
    server::run_service(io, *introducer->service);
  });
}
