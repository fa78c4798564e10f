#pragma once
// The harvester's RPC route table ("morv_harvester"): its plots, plot
// directories and settings, and the pushes of its state changes. Loop-only.

#include <memory>
#include <string>
#include <vector>

#include "morv/harvester/harvester.hpp"
#include "morv/rpc/rpc_api.hpp"

namespace morv::harvester {

// Refresh intervals below this many seconds are refused.
inline constexpr std::uint32_t kMinRefreshIntervalSeconds = 3;

class HarvesterRpcApi final : public rpc::RpcApi {
 public:
  explicit HarvesterRpcApi(std::shared_ptr<Harvester> harvester) : harvester_(std::move(harvester)) {}

  std::string service_name() const override { return "morv_harvester"; }
  rpc::RouteTable get_routes() override;
  async::Task<std::vector<Json>> state_changed(std::string change, Json data) override;

 private:
  async::Task<Json> get_plots(Json request);
  async::Task<Json> refresh_plots(Json request);
  async::Task<Json> delete_plot(Json request);
  async::Task<Json> add_plot_directory(Json request);
  async::Task<Json> get_plot_directories(Json request);
  async::Task<Json> remove_plot_directory(Json request);
  async::Task<Json> get_harvester_config(Json request);
  async::Task<Json> update_harvester_config(Json request);

  std::shared_ptr<Harvester> harvester_;
};

}  // namespace morv::harvester
