// svc_harvester: the harvester service of the default root. Options
// "--<key> value" override keys of the `harvester` section.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/consensus/constants.hpp"
#include "morv/harvester/harvester_rpc_api.hpp"
#include "morv/harvester/harvester_service.hpp"
#include "morv/server/service_main.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"

// Settles the configuration first, then builds the service and runs it on a single-threaded event
// loop. Everything happens inside the callback given to service_main.
int main(int argc, char** argv) {
  using namespace morv;
  return server::service_main("svc_harvester", [&] {
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Overrides are merged before logging and the service read the configuration, so both see the
    // overridden values.
    config["harvester"] = apply_config_cli(config["harvester"], args);
    initialize_service_logging("harvester", config);
    const YAML::Node peer = config["harvester"]["farmer_peer"];
    std::optional<UnresolvedPeerInfo> farmer_peer;
    // A farmer_peer that is absent or not a map leaves the optional empty. Once it is a map, a
    // missing host or a port that does not fit in 16 bits makes the conversion throw.
    if (peer && peer.IsMap())
      farmer_peer = UnresolvedPeerInfo{peer["host"].as<std::string>(), uint16(peer["port"].as<std::uint16_t>())};

    // Declared before the service so that it is destroyed after it, since the service is built on
    // this context's executor.
    boost::asio::io_context io{1};
    auto harvester = harvester::create_harvester_service(
        io.get_executor(), root, config, default_constants(), farmer_peer, true,
        {.make_rpc_api = [](std::shared_ptr<harvester::Harvester> node) {
          return std::make_shared<harvester::HarvesterRpcApi>(std::move(node));
        }});
    server::run_service(io, *harvester->service);
  });
}
