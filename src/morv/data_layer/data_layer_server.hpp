#pragma once
// The data layer's file server (program svc_data_layer_http): plain HTTP,
// one route GET "/{filename}" answering a tree file of the server files
// folder (download_data.hpp) as an attachment, read from disk as it is sent.
// It shares only the configuration and the folder with the data-layer
// service, which writes the files; no database, no TLS, no listing.
// Behaviour and keys: docs/data-layer.md ("File server"). Loop-only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <yaml-cpp/yaml.h>

#include "morv/async/event.hpp"
#include "morv/async/task.hpp"
#include "morv/server/upnp.hpp"
#include "morv/server/web_server.hpp"

namespace morv::data_layer {

// The server files folder of a `data_layer` section: "CHALLENGE" replaced by
// the section's `selected_network`, made absolute under `root_path`.
std::filesystem::path server_files_folder(const std::filesystem::path& root_path, const YAML::Node& section);

class DataLayerServer {
 public:
  // `config` is the `data_layer` section; `gateway` maps the port (null:
  // no mapping).
  DataLayerServer(std::filesystem::path root_path, YAML::Node config,
                  std::unique_ptr<server::UpnpGateway> gateway);
  ~DataLayerServer();
  DataLayerServer(const DataLayerServer&) = delete;
  DataLayerServer& operator=(const DataLayerServer&) = delete;

  // Installs the interrupt and termination handlers, maps `host_port` and
  // listens on `host_ip`:`host_port`. Throws std::runtime_error
  // "DataLayerServer already started" the second time, and the web
  // server's error when it cannot listen.
  async::Task<void> start();
  // Sets the shutdown event, releases the mapping and begins closing.
  void close();
  // Waits for the web server to finish.
  async::Task<void> await_closed();
  // Returns once close() was called (by a signal or otherwise).
  async::Task<void> wait_for_shutdown();

  // The answer to GET "/{filename}" (the route's handler).
  async::Task<WebResponse> file_handler(WebRequest request);

  // After start().
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& server_dir() const { return server_dir_; }

 private:
  std::filesystem::path root_path_;
  YAML::Node config_;
  async::Event shutdown_event_;
  std::shared_ptr<WebServer> webserver_;
  server::Upnp upnp_;
  std::optional<boost::asio::signal_set> signals_;
  bool started_ = false;
  std::string host_ip_;
  std::uint16_t port_ = 0;
  std::filesystem::path server_dir_;
};

// The program: "-r"/"--root-path" (default the default root); returns the
// exit status.
int run_data_layer_http(int argc, char** argv);

}  // namespace morv::data_layer
