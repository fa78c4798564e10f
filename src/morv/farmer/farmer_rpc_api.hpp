#pragma once
// The farmer's RPC route table ("morv_farmer"): signage points, reward
// targets, pools, harvesters and their plot listings (filtered, sorted and
// cut into pages), and the pushes of its state changes. Loop-only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/farmer/farmer.hpp"
#include "morv/protocols/harvester_protocol.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/util/streamable.hpp"

namespace morv::farmer {

// A plot field (by name) and the text it must contain; no value: the field
// must be absent.
struct FilterItem {
  std::string key;
  std::optional<std::string> value;
  MORV_STREAMABLE(FilterItem, key, value)
};

struct PlotInfoRequestData {
  bytes32 node_id;
  uint32 page;
  uint32 page_size;
  std::vector<FilterItem> filter;
  std::string sort_key = "filename";
  bool reverse = false;
  MORV_STREAMABLE(PlotInfoRequestData, node_id, page, page_size, filter, sort_key, reverse)
  MORV_FIELD_DEFAULTS(filter, sort_key, reverse)
};

struct PlotPathRequestData {
  bytes32 node_id;
  uint32 page;
  uint32 page_size;
  std::vector<std::string> filter;
  bool reverse = false;
  MORV_STREAMABLE(PlotPathRequestData, node_id, page, page_size, filter, reverse)
  MORV_FIELD_DEFAULTS(filter, reverse)
};

// The plots that match every item, sorted by (sort key, plot id), reversed
// when asked. Throws ValueError for a field name a plot does not have and
// for sorting by an optional key.
std::vector<Plot> filter_and_sort_plots(std::vector<Plot> plots, const std::vector<FilterItem>& filter,
                                        const std::string& sort_key, bool reverse);

class FarmerRpcApi final : public rpc::RpcApi {
 public:
  explicit FarmerRpcApi(std::shared_ptr<Farmer> farmer) : farmer_(std::move(farmer)) {}

  std::string service_name() const override { return "morv_farmer"; }
  rpc::RouteTable get_routes() override;
  async::Task<std::vector<Json>> state_changed(std::string change, Json data) override;

 private:
  async::Task<Json> get_signage_point(Json request);
  async::Task<Json> get_signage_points(Json request);
  async::Task<Json> get_reward_targets(Json request);
  async::Task<Json> set_reward_targets(Json request);
  async::Task<Json> get_pool_state(Json request);
  async::Task<Json> set_payout_instructions(Json request);
  async::Task<Json> get_harvesters(Json request);
  async::Task<Json> get_harvesters_summary(Json request);
  async::Task<Json> get_harvester_plots_valid(Json request);
  async::Task<Json> get_harvester_plots_invalid(Json request);
  async::Task<Json> get_harvester_plots_keys_missing(Json request);
  async::Task<Json> get_harvester_plots_duplicates(Json request);
  async::Task<Json> get_pool_login_link(Json request);

  // The signage point of a challenge-chain hash with its proofs; none when
  // the farmer holds none.
  std::optional<Json> signage_point_json(const bytes32& sp_hash) const;
  Json plot_paths_page(const Json& request, const std::vector<std::string>& (plot_sync::Receiver::*list)() const);

  std::shared_ptr<Farmer> farmer_;
};

}  // namespace morv::farmer

namespace morv {
MORV_STREAMABLE_EXTERN(farmer::FilterItem, farmer::PlotInfoRequestData, farmer::PlotPathRequestData)
}  // namespace morv
