/*
 * Runs a small HTTP server that sends single files from one folder, from command line to exit
 * status. The program entry loads the configuration, then drives one coroutine on a
 * single-threaded event loop: start, wait for the shutdown event, wait for the web server to
 * finish. A signal or an exception in that coroutine leads to close(), which sets the event and
 * cancels the pending signal wait so that the loop can run dry. start() has to come before
 * requests, as it fixes the folder they are answered from.
 */
#include "morv/data_layer/data_layer_server.hpp"

#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/data_layer/download_data.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log.hpp"
#include "morv/util/log_setup.hpp"
#include "morv/util/paths.hpp"
#include "morv/util/process_title.hpp"

namespace morv::data_layer {

namespace {

const Logger& logger() {
  static const Logger log("morv.data_layer.data_layer_server");
  return log;
}

constexpr std::string_view kDefaultServerFiles = "data_layer/db/server_files_location_CHALLENGE";

// With "mainnet" the default pattern becomes "data_layer/db/server_files_location_mainnet"; a
// pattern without the word comes back unchanged. The 9 is the length of "CHALLENGE".
std::string replace_challenge(std::string text, const std::string& network) {
  for (std::size_t at = text.find("CHALLENGE"); at != std::string::npos; at = text.find("CHALLENGE", at)) {
    text.replace(at, 9, network);
    // Skips the inserted text: a network name that itself contains "CHALLENGE" would otherwise be
    // replaced forever.
    at += network.size();
  }
  return text;
}

async::Task<void> run_server(DataLayerServer* server) {
  co_await server->start();
  co_await server->wait_for_shutdown();
  logger().info("Wait for Data Layer HTTP Server shutdown.");
  co_await server->await_closed();
}

}  // namespace

std::filesystem::path server_files_folder(const std::filesystem::path& root_path, const YAML::Node& section) {
  const auto pattern = config_get<std::string>(section, "server_files_location", std::string(kDefaultServerFiles));
  const auto network = config_get<std::string>(section, "selected_network", "mainnet");
  return path_from_root(root_path, replace_challenge(pattern, network));
}

DataLayerServer::DataLayerServer(std::filesystem::path root_path, YAML::Node config,
                                 std::unique_ptr<server::UpnpGateway> gateway)
    : root_path_(std::move(root_path)), config_(std::move(config)), upnp_(std::move(gateway)) {}

DataLayerServer::~DataLayerServer() = default;

async::Task<void> DataLayerServer::start() {
  if (started_) throw std::runtime_error("DataLayerServer already started");
  // Set before anything below can throw, so a failed start cannot be repeated, and close() still
  // releases the port after one.
  started_ = true;
  const auto executor = co_await boost::asio::this_coro::executor;
  signals_.emplace(executor, SIGINT, SIGTERM);
  signals_->async_wait([this](const boost::system::error_code& ec, int) {
    // Cancelling the wait in close() also lands here, with an error set; only a real signal may go
    // on.
    if (ec) return;
    logger().info("Got SIGINT or SIGTERM signal - stopping");
    close();
  });
  logger().info("Starting Data Layer HTTP Server.");
  host_ip_ = config_require<std::string>(config_, "host_ip");
  const auto host_port = config_require<std::uint16_t>(config_, "host_port");
  // The mapping comes before listening. If listening then fails, the completion handler in
  // run_data_layer_http calls close(), which releases it.
  upnp_.setup();
  upnp_.remap(host_port);
  server_dir_ = server_files_folder(root_path_, config_);

  std::vector<WebRoute> routes;
  DataLayerServer* self = this;
  // The route keeps a raw pointer, so this object must outlive the web server's request handling.
  routes.push_back(WebRoute{"GET", "/{filename}", [self](WebRequest request) {
                              return self->file_handler(std::move(request));
                            }});
  WebServerOptions options;
  options.log = Logger("morv.data_layer.data_layer_server.web");
  webserver_ = co_await WebServer::create(host_ip_, host_port, std::move(routes), std::move(options));
  port_ = webserver_->listen_port();
  logger().info("Started Data Layer HTTP Server.");
}

void DataLayerServer::close() {
  // Makes repeated calls harmless, for instance a signal followed by a failure of the coroutine.
  if (shutdown_event_.is_set()) return;
  shutdown_event_.set();
  if (signals_) {
    boost::system::error_code ignored;
    // A wait left pending counts as work and would keep io.run() from returning.
    signals_->cancel(ignored);
  }
  if (started_) upnp_.release(config_get<std::uint16_t>(config_, "host_port", 0));
  upnp_.shutdown();
  if (webserver_) webserver_->close();
  logger().info("Stop triggered for Data Layer HTTP Server.");
}

async::Task<void> DataLayerServer::await_closed() {
  // Null when start() failed before the web server was created; there is nothing to wait for then.
  if (webserver_) co_await webserver_->await_closed();
}

async::Task<void> DataLayerServer::wait_for_shutdown() { co_await shutdown_event_.wait(); }

async::Task<WebResponse> DataLayerServer::file_handler(WebRequest request) {
  const std::string filename = request.match["filename"];
  // Only tree-file names pass: none holds a separator or "..", so nothing
  // outside the folder is ever opened.
  if (!is_filename_valid(filename)) throw std::runtime_error("Invalid file format requested.");
  const std::filesystem::path file = server_dir_ / filename;
  if (!std::filesystem::is_regular_file(file)) throw std::runtime_error("File not found: " + filename);
  WebResponse response;
  response.headers = {{"Content-Type", "application/octet-stream"},
                      {"Content-Disposition", "attachment;filename=" + filename}};
  response.file = file;
  co_return response;
}

int run_data_layer_http(int argc, char** argv) {
  init_process_title(argc, argv);
  CLI::App app{"The data layer's HTTP file server."};
  std::string root = default_root_path().string();
  app.add_option("-r,--root-path", root, "Config file root")
      ->check(CLI::ExistingDirectory)
      ->check(CLI::Validator(
          [](std::string& path) { return ::access(path.c_str(), W_OK) == 0 ? std::string() : path + " is not writable"; },
          "WRITABLE"));
  // On a parse error or --help this macro returns from the function with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);
  try {
    const std::filesystem::path root_path(root);
    const YAML::Node section = load_config(root_path, kConfigFileName, "data_layer", true, true);
    set_process_title("data_layer_http");
    initialize_logging("data_layer_http", section["logging"], root_path);
    boost::asio::io_context io{1};
    // Declared after the io_context and so destroyed before it, as the signal set depends on that
    // context.
    DataLayerServer server(root_path, section, server::make_system_gateway());
    std::exception_ptr failure;
    // An exception is only stored here and rethrown after the loop ends. Without close(), the
    // signal wait installed by start() would keep the loop alive after a failed start.
    boost::asio::co_spawn(io, run_server(&server), [&](std::exception_ptr e) {
      failure = e;
      if (e) server.close();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "svc_data_layer_http: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace morv::data_layer
