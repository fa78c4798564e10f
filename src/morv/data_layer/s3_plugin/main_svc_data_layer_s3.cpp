// svc_data_layer_s3 INSTANCE: the S3 plugin of the data layer for one
// instance of "s3_plugin_config.yml" in the working directory, served on the
// loopback addresses until interrupted.

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "morv/async/clock.hpp"
#include "morv/data_layer/s3_plugin/s3_plugin.hpp"
#include "morv/data_layer/s3_plugin/s3_plugin_log.hpp"
#include "morv/server/service_main.hpp"

namespace {

using namespace morv;
using namespace morv::data_layer::s3;

constexpr const char* kLoggerName = "morv.data_layer.s3_plugin";

// The parameters are taken by value because the coroutine's frame must own them across its
// suspensions.
async::Task<int> serve(std::string instance, S3PluginSettings settings, std::filesystem::path config_file) {
  const Logger log(kLoggerName);
  auto ex = co_await async::asio::this_coro::executor;
  std::vector<StoreConfig> stores = read_store_configs(config_file, instance, log);
  S3ClientConfig client_config;
  client_config.region = settings.region;
  client_config.credentials = settings.credentials;
  client_config.endpoint_url = settings.endpoint_url;
  auto client = std::make_unique<S3Client>(std::move(client_config), async::system_clock());
  // Declared before `server` because the routes hold a bare pointer to the plugin, which must
  // outlive them.
  S3Plugin plugin(std::move(client), std::move(stores), instance, settings.server_files_location, config_file, log);

  WebServerOptions options;
  options.log = Logger(std::string(kLoggerName) + ".server");
  std::vector<WebRoute> routes = plugin.routes();
  std::shared_ptr<WebServer> server =
      co_await WebServer::create("localhost", settings.port, std::move(routes), std::move(options));
  log.info("Starting s3 plugin {} on port {}", instance, server->listen_port());

  async::asio::signal_set signals(ex, SIGINT, SIGTERM);
  // Suspends here until SIGINT or SIGTERM arrives; requests are answered meanwhile.
  co_await signals.async_wait(async::use_nothrow);
  server->close();
  // Returning destroys `plugin`, so the close is awaited first.
  co_await server->await_closed();
  log.info("Stopped s3 plugin {}", instance);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage; 1 is for an exception caught below.
  if (argc != 2) {
    std::fprintf(stderr, "usage: svc_data_layer_s3 INSTANCE\n");
    return 2;
  }
  const std::string instance = argv[1];
  try {
    const std::filesystem::path cwd = std::filesystem::current_path();
    const std::filesystem::path config_file = cwd / kS3PluginConfigFile;
    // Comes before the log setup, because the log file's name and level are among these settings.
    // A bad configuration is therefore reported on stderr.
    S3PluginSettings settings = load_s3_plugin_settings(config_file, instance, cwd);

    const Logger log(kLoggerName);
    log.set_level(settings.log_level);
    auto file = std::make_shared<PluginFileLogHandler>(cwd / settings.log_filename);
    file->set_level(settings.log_level);
    // From here on the log goes to the file, so the handlers are set before `serve` writes its
    // first line.
    set_log_handlers({file}, settings.log_level);

    // The lambda is a plain function that only starts `serve`, which copies its arguments; the
    // captured references are not used after that call.
    return server::async_run([&] { return serve(instance, settings, config_file); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
