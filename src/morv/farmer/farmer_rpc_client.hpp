#pragma once
// The farmer's typed RPC client: one method per route of FarmerRpcApi.
// Route failures throw rpc::RpcCallError unless a method says otherwise;
// transport failures throw std::runtime_error. Loop-only.

#include <optional>
#include <string>

#include "morv/farmer/farmer_rpc_api.hpp"
#include "morv/rpc/rpc_client.hpp"

namespace morv::farmer {

class FarmerRpcClient : public rpc::RpcClient {
 public:
  using rpc::RpcClient::RpcClient;
  explicit FarmerRpcClient(rpc::RpcClient base) : rpc::RpcClient(std::move(base)) {}

  // None when the farmer has no such signage point.
  async::Task<std::optional<Json>> get_signage_point(bytes32 sp_hash) const;
  async::Task<JsonArray> get_signage_points() const;
  // `farmer_target`, `pool_target`, and `have_farmer_sk`/`have_pool_sk`
  // when the answer has them.
  async::Task<Json> get_reward_targets(bool search_for_private_key, std::uint32_t max_ph_to_search = 500) const;
  // Sends only the given targets.
  async::Task<Json> set_reward_targets(std::optional<std::string> farmer_target,
                                       std::optional<std::string> pool_target) const;
  async::Task<Json> get_pool_state() const;
  async::Task<Json> set_payout_instructions(bytes32 launcher_id, std::string payout_instructions) const;
  async::Task<Json> get_harvesters() const;
  async::Task<Json> get_harvesters_summary() const;
  async::Task<Json> get_harvester_plots_valid(PlotInfoRequestData request) const;
  async::Task<Json> get_harvester_plots_invalid(PlotPathRequestData request) const;
  async::Task<Json> get_harvester_plots_keys_missing(PlotPathRequestData request) const;
  async::Task<Json> get_harvester_plots_duplicates(PlotPathRequestData request) const;
  // None when no link can be made.
  async::Task<std::optional<std::string>> get_pool_login_link(bytes32 launcher_id) const;
};

}  // namespace morv::farmer
