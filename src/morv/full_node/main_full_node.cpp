// svc_full_node: the full-node service of the default root. Options
// "--<key> value" override keys of the `full_node` section.
// MORV_INSTRUMENT_NODE set: the run's task timings are recorded.

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/consensus/constants.hpp"
#include "morv/diagnostics/task_timing.hpp"
#include "morv/full_node/full_node_service.hpp"
#include "morv/rpc/full_node/full_node_rpc_api.hpp"
#include "morv/server/service_main.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"

// The command-line overrides go into the config before logging and the service are set up, so both
// work from the final values.
int main(int argc, char** argv) {
  using namespace morv;
  return server::service_main("svc_full_node", [&] {
    // Declared first and so destroyed last, after the service handle and the io_context. The test
    // is for presence: setting the variable to an empty string also turns recording on.
    const diagnostics::TaskInstrumentation instrumentation(std::getenv("MORV_INSTRUMENT_NODE") != nullptr);
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName);
    const std::vector<std::string> args(argv + 1, argv + argc);
    config["full_node"] = apply_config_cli(config["full_node"], args);
    initialize_service_logging("full_node", config);

    // The hint 1 tells Asio that one thread runs the context. Declared before `full_node`, it
    // outlives that handle, whose service was given its executor.
    boost::asio::io_context io{1};
    FullNodeServiceOptions options;
    options.make_rpc_api = [](std::shared_ptr<FullNode> node) -> std::shared_ptr<rpc::RpcApi> {
      return std::make_shared<FullNodeRpcApi>(std::move(node));
    };
    auto full_node =
        create_full_node_service(io.get_executor(), root, config, default_constants(), true, std::move(options));
    server::run_service(io, *full_node->service);
  });
}
