// svc_farmer: the farmer service of the default root. Options
// "--<key> value" override keys of the `farmer` section, "--pool.<key>
// value" keys of the `pool` section.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/consensus/constants.hpp"
#include "morv/farmer/farmer_rpc_api.hpp"
#include "morv/farmer/farmer_service.hpp"
#include "morv/server/service_main.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"

int main(int argc, char** argv) {
  using namespace morv;
  return server::service_main("svc_farmer", [&] {
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName);
    std::vector<std::string> farmer_args;
    std::vector<std::string> pool_args;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const bool pool = arg.starts_with("--pool.");
      // Each option goes to one of two lists with the section prefix cut off: "--pool.x 5" becomes
      // "--x" and "5" in the pool list, since "--pool." is seven characters long.
      std::vector<std::string>& into = pool ? pool_args : farmer_args;
      into.push_back(pool ? "--" + arg.substr(7) : arg);
      // A following word is taken as this option's value unless the option already carries one
      // after '=' or the word itself starts with "--"; ++i then skips it so that it is not read as
      // an option.
      const bool has_value = arg.find('=') != std::string::npos;
      if (!has_value && i + 1 < argc && !std::string(argv[i + 1]).starts_with("--")) into.push_back(argv[++i]);
    }
    config["farmer"] = apply_config_cli(config["farmer"], farmer_args);
    config["pool"] = apply_config_cli(config["pool"], pool_args);
    // Logging is set up after the overrides so that it sees them.
    initialize_service_logging("farmer", config);

    // Declared before the farmer, so it is destroyed after the service that uses its executor.
    boost::asio::io_context io{1};
    auto farmer =
        farmer::create_farmer_service(io.get_executor(), root, config, config["pool"], default_constants(), true,
                                      {.make_rpc_api = [](std::shared_ptr<farmer::Farmer> node) {
                                        return std::make_shared<farmer::FarmerRpcApi>(std::move(node));
                                      }});
    server::run_service(io, *farmer->service);
  });
}
