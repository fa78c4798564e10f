#pragma once
// A data-layer installation over a real wallet service in this process: the
// service on a root of its own (prepare_root), reaching the wallet's RPC
// with that wallet's certificates. Its periodic round runs at start only;
// tests drive the later ones.
//
// Link morv_data_layer_service and morv_test_services.

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <yaml-cpp/yaml.h>

#include "data_layer_service/data_layer_root.hpp"
#include "morv/data_layer/service/data_layer_service.hpp"
#include "support/run_task.hpp"
#include "support/service_scopes.hpp"

namespace morv::data_layer::testing {

class WalletInstallation {
 public:
  // `adjust` changes the `data_layer` section before the service is made.
  WalletInstallation(boost::asio::io_context& io, const std::filesystem::path& root,
                     morv::testing::WalletNodeScope& wallet, DataLayerServiceOptions options = {},
                     const std::function<void(YAML::Node& section)>& adjust = {})
      : io_(io), root_(root), config_(prepare_root(root)) {
    config_["data_layer"]["wallet_peer"]["port"] = wallet.rpc_port();
    if (adjust) {
      YAML::Node section = config_["data_layer"];
      adjust(section);
    }
    options.wallet = WalletLocation{wallet.root(), wallet.config()};
    built_ = create_data_layer_service(io.get_executor(), root, config_, std::nullopt, std::nullopt, false,
                                       std::move(options));
    morv::testing::run_task(io_, built_->service->start());
  }
  ~WalletInstallation() {
    built_->service->stop();
    morv::testing::run_task(io_, built_->service->wait_closed());
  }
  WalletInstallation(const WalletInstallation&) = delete;
  WalletInstallation& operator=(const WalletInstallation&) = delete;

  DataLayer& dl() { return *built_->node; }
  server::Service& service() { return *built_->service; }
  const std::filesystem::path& root() const { return root_; }
  // The whole configuration the service was made with.
  const YAML::Node& config() const { return config_; }

 protected:
  boost::asio::io_context& io_;

 private:
  std::filesystem::path root_;
  YAML::Node config_;
  std::unique_ptr<DataLayerService> built_;
};

}  // namespace morv::data_layer::testing
