// svc_data_layer: the data-layer service of the default root. Options
// "--<key> value" override keys of the `data_layer` section.

#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/data_layer/service/data_layer_service.hpp"
#include "morv/rpc/data_layer/data_layer_rpc_api.hpp"
#include "morv/server/service_main.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/config.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"

namespace {

// A missing key, or one that isn't a sequence, gives an empty list, so plugin urls are optional in
// the config. An entry that can't be read as a string throws from as().
std::vector<std::string> plugin_urls(const YAML::Node& list) {
  std::vector<std::string> out;
  if (list && list.IsSequence()) {
    for (const auto& url : list) out.push_back(url.as<std::string>());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morv;
  return server::service_main("svc_data_layer", [&] {
    const auto root = default_root_path();
    YAML::Node config = load_config(root, kConfigFileName, std::nullopt, true, true);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The merged section goes back into config before logging is set up and before `section` is
    // read below, so both work from the overridden values.
    config["data_layer"] = apply_config_cli(config["data_layer"], args);
    initialize_service_logging("data_layer", config);

    ssl::CreateAllSslOptions ssl_options;
    ssl_options.private_node_names = {"data_layer"};
    ssl_options.public_node_names = {"data_layer"};
    ssl_options.overwrite = false;
    ssl::create_all_ssl(root, ssl_options, std::cout);

    const YAML::Node section = config["data_layer"];
    // The hint of 1 tells asio that a single thread will run this context. It is declared before
    // `built`, so it is destroyed after the service that was given its executor.
    boost::asio::io_context io{1};
    data_layer::DataLayerServiceOptions options;
    // A factory is passed instead of a finished API because the route table needs the DataLayer
    // node as its constructor argument.
    options.make_rpc_api = [](std::shared_ptr<data_layer::DataLayer> node) {
      return std::make_shared<data_layer::DataLayerRpcApi>(std::move(node));
    };
    auto built = data_layer::create_data_layer_service(io.get_executor(), root, config,
                                                       plugin_urls(section["downloaders"]),
                                                       plugin_urls(section["uploaders"]), true, std::move(options));
    server::run_service(io, *built->service);
  });
}
