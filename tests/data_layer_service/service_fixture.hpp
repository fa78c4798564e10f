#pragma once
// A data-layer service on a temporary root, its wallet scripted.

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
#include "morv/rpc/data_layer/data_layer_rpc_api.hpp"
#include "morv/rpc/data_layer/data_layer_rpc_client.hpp"
#include "morv/rpc/rpc_server.hpp"

namespace morv::data_layer::testing {

class DataLayerFixture : public ::testing::Test {
 public:
  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  fs::path root = dir.path() / "root";
  YAML::Node config = prepare_root(root);
  WalletServer wallet{io, root, config};
  std::unique_ptr<DataLayerService> built;
  bool started = false;
  std::optional<DataLayerRpcClient> client;  // after start_with_routes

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
    built = launch(root, config, std::move(downloaders), std::move(uploaders), false, wallet_port);
    started = true;
    settle();
  }
  // The service with its route table on a free port, and a client of it.
  void start_with_routes() {
    built = launch(root, config, {}, {}, true);
    started = true;
    settle();
    client.emplace(rpc::RpcClient::create(root, config, built->service->rpc_server()->listen_port()));
  }
  // The answer, or {"error": text} for a refusal.
  Json outcome(async::Task<Json> call) {
    try {
      return run(std::move(call));
    } catch (const rpc::RpcCallError& e) {
      JsonObject o;
      o.append("error", e.response().at("error"));
      return Json(std::move(o));
    }
  }
  Json raw(const std::string& route, Json request) { return outcome(client->fetch(route, std::move(request))); }

  void stop_service() {
    if (!started) return;
    started = false;
    close(built);
  }

  // A started service at `service_root` on the scripted chain (of the
  // wallet at `wallet_port` when given), with its route table on a port of
  // the system's choice when `with_rpc`.
  std::unique_ptr<DataLayerService> launch(const fs::path& service_root, YAML::Node service_config,
                                           std::vector<std::string> downloaders, std::vector<std::string> uploaders,
                                           bool with_rpc = false,
                                           std::optional<std::uint16_t> wallet_port = std::nullopt) {
    service_config["data_layer"]["wallet_peer"]["port"] = wallet_port ? *wallet_port : wallet.port();
    DataLayerServiceOptions options;
    options.dependencies = quick_dependencies();
    if (with_rpc) {
      service_config["data_layer"]["rpc_port"] = 0;
      options.make_rpc_api = [](std::shared_ptr<DataLayer> node) { return std::make_shared<DataLayerRpcApi>(node); };
    }
    auto service = create_data_layer_service(io.get_executor(), service_root, service_config, std::move(downloaders),
                                             std::move(uploaders), false, std::move(options));
    run_task(io, service->service->start());
    return service;
  }
  // Stops and drops a service `launch` gave.
  void close(std::unique_ptr<DataLayerService>& service) {
    if (!service) return;
    service->service->stop();
    run_task(io, service->service->wait_closed());
    service.reset();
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

// The text of a refusal (see `outcome`), "" for an answer.
inline std::string error_of(const Json& reply) {
  const Json* e = reply.find("error");
  return e != nullptr && e->is_string() ? e->as_string() : std::string();
}

}  // namespace morv::data_layer::testing
