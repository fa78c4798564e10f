#pragma once
// A data-layer service on a temporary root, its wallet a ScriptedWalletApi
// behind a real RpcServer on loopback TLS with the root's certificates.

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "data_layer_service/scripted_wallet.hpp"
#include "morv/async/timeout.hpp"
#include "morv/data_layer/service/data_layer_service.hpp"
#include "morv/rpc/rpc_server.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/config.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace morv::data_layer::testing {

using morv::testing::run_task;
namespace fs = std::filesystem;

// The certificates of a root, made once per test program.
inline const fs::path& ssl_template() {
  static const morv::testing::TempDir dir;
  static const bool made = [] {
    std::ostringstream ignored;
    ssl::create_all_ssl(dir.path(), {}, ignored);
    return true;
  }();
  (void)made;
  return dir.path();
}

// A root made as `morv init` makes it, with loopback hosts.
inline YAML::Node prepare_root(const fs::path& root) {
  create_default_morv_config(root);
  fs::copy(ssl_template() / "config" / "ssl", root / "config" / "ssl", fs::copy_options::recursive);
  YAML::Node config = load_config(root, kConfigFileName);
  config["self_hostname"] = "127.0.0.1";
  config["data_layer"]["selected_network"] = "testnet0";
  config["data_layer"]["manage_data_interval"] = 3600;
  config["data_layer"].remove("rpc_port");
  return config;
}

// A scripted wallet served on loopback; `start` may be called again after
// `stop`, on the same port.
class WalletServer {
 public:
  WalletServer(boost::asio::io_context& io, const fs::path& root, const YAML::Node& config)
      : io_(io), tls_(rpc::rpc_tls_files(root, config)), api(std::make_shared<ScriptedWalletApi>()) {}
  ~WalletServer() { stop(); }

  void start(std::uint16_t port = 0) {
    server_ = std::make_unique<rpc::RpcServer>(io_.get_executor(), api, nullptr, [] {}, tls_);
    server_->start("127.0.0.1", port);
    port_ = server_->listen_port();
  }
  void stop() {
    if (!server_) return;
    server_->close();
    run_task(io_, server_->await_closed());
    server_.reset();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context& io_;
  rpc::RpcTlsFiles tls_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::uint16_t port_ = 0;

 public:
  std::shared_ptr<ScriptedWalletApi> api;
};

class DataLayerFixture : public ::testing::Test {
 public:
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  fs::path root = dir.path() / "root";
  YAML::Node config = prepare_root(root);
  WalletServer wallet{io, root, config};
  std::unique_ptr<DataLayerService> built;
  bool started = false;

  void SetUp() override { wallet.start(); }
  void TearDown() override { stop_service(); }

  ScriptedWalletApi& chain() { return *wallet.api; }
  DataLayer& dl() { return *built->node; }

  DataLayerDependencies quick_dependencies() {
    DataLayerDependencies d;
    d.shuffle = [](std::vector<ServerInfo>&) {};
    d.parameters.wallet_retry = std::chrono::milliseconds(100);
    d.parameters.wallet_retry_step = std::chrono::milliseconds(20);
    d.parameters.plugin_timeout = std::chrono::milliseconds(5000);
    return d;
  }

  void start_service(std::vector<std::string> downloaders = {}, std::vector<std::string> uploaders = {},
                     std::optional<std::uint16_t> wallet_port = std::nullopt) {
    config["data_layer"]["wallet_peer"]["port"] = wallet_port ? *wallet_port : wallet.port();
    DataLayerServiceOptions options;
    options.dependencies = quick_dependencies();
    built = create_data_layer_service(io.get_executor(), root, config, std::move(downloaders), std::move(uploaders),
                                      false, std::move(options));
    run_task(io, built->service->start());
    started = true;
    settle();
  }
  void stop_service() {
    if (!started) return;
    started = false;
    built->service->stop();
    run_task(io, built->service->wait_closed());
    built.reset();
  }
  // Lets the loop run the periodic task's work for a while.
  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(100)) { run_task(io, async::sleep(d)); }

  template <class T>
  T run(async::Task<T> task) {
    return run_task(io, std::move(task));
  }
  void run(async::Task<void> task) { run_task(io, std::move(task)); }

  // A store created by this service with its launch confirmed and committed.
  bytes32 confirmed_store() {
    auto [txs, id] = run(dl().create_store(0, bytes32()));
    chain().confirm(id);
    run(dl().update_confirmation_status(id));
    return id;
  }
};

inline BatchChange insert_change(const std::string& key, const std::string& value) {
  return BatchChange{"insert", Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()), std::nullopt,
                     std::nullopt};
}

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace morv::data_layer::testing
