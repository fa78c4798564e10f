#pragma once
// The simulator's RPC route table ("morv_full_node"): the full node's routes
// and nine more for farming, auto-farm, reverting and reorganising.
// Loop-only.

#include <memory>
#include <string>

#include "morv/full_node/full_node.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/simulator/full_node_simulator.hpp"

namespace morv::simulator {

class SimulatorFullNodeRpcApi : public rpc::RpcApi {
 public:
  SimulatorFullNodeRpcApi(std::shared_ptr<FullNode> node, std::shared_ptr<FullNodeSimulator> simulator);

  std::string service_name() const override { return "morv_full_node"; }
  rpc::RouteTable get_routes() override;

 private:
  async::Task<Json> get_all_blocks(Json request);
  async::Task<Json> farm_block(Json request);
  async::Task<Json> set_auto_farming(Json request);
  async::Task<Json> get_auto_farming(Json request);
  async::Task<Json> get_farming_ph(Json request);
  async::Task<Json> get_all_coins(Json request);
  async::Task<Json> get_all_puzzle_hashes(Json request);
  async::Task<Json> revert_blocks(Json request);
  async::Task<Json> reorg_blocks(Json request);

  std::shared_ptr<FullNode> node_;
  std::shared_ptr<FullNodeSimulator> simulator_;
};

}  // namespace morv::simulator
