// svc_crawler: the crawler service of the default root. Options
// "--<key> value" override keys of the `seeder` section.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/seeder/crawler_service.hpp"
#include "morv/server/service_main.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"

int main(int argc, char** argv) {
  using namespace morv;
  return server::service_main("svc_crawler", [&] {
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName);
    // Skips the program name, leaving just the options.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Overrides go in before logging and the service are set up, so both see the changed values.
    config["seeder"] = apply_config_cli(config["seeder"], args);
    initialize_service_logging("seeder", config);
    // Declared before the crawler, so it outlives the service that uses its executor. The hint of
    // 1 tells Asio to expect a single thread.
    boost::asio::io_context io{1};
    auto crawler = seeder::create_full_node_crawler_service(io.get_executor(), root, config);
    server::run_service(io, *crawler->service);
  });
}
