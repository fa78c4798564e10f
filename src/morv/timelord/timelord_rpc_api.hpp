#pragma once
// The timelord's RPC route table: only the common routes of the RPC server.
// Its state changes "finished_pot", "new_compact_proof", "skipping_peak"
// and "new_peak" are pushed to "metrics". Loop-only.

#include <memory>
#include <string>
#include <vector>

#include "morv/rpc/rpc_api.hpp"
#include "morv/timelord/timelord.hpp"

namespace morv::timelord {

class TimelordRpcApi final : public rpc::RpcApi {
 public:
  explicit TimelordRpcApi(std::shared_ptr<Timelord> timelord) : timelord_(std::move(timelord)) {}

  std::string service_name() const override { return "morv_timelord"; }
  rpc::RouteTable get_routes() override { return {}; }
  async::Task<std::vector<Json>> state_changed(std::string change, Json data) override;

 private:
  std::shared_ptr<Timelord> timelord_;
};

}  // namespace morv::timelord
