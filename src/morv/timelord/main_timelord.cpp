// svc_timelord: the timelord service of the default root. Options
// "--<key> value" override keys of the `timelord` section.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/consensus/constants.hpp"
#include "morv/server/service_main.hpp"
#include "morv/timelord/timelord_service.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"

int main(int argc, char** argv) {
  using namespace morv;
  return server::service_main("svc_timelord", [&] {
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName);
    // The program name is dropped, so without options the list is empty.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Done before logging and the service are set up, so that both see the overridden values.
    config["timelord"] = apply_config_cli(config["timelord"], args);
    initialize_service_logging("timelord", config);

    boost::asio::io_context io{1};
    // Declared after the io_context and so destroyed before it, while the executor it was given
    // still has its context.
    auto timelord = timelord::create_timelord_service(io.get_executor(), root, config, default_constants());
    server::run_service(io, *timelord->service);
  });
}
