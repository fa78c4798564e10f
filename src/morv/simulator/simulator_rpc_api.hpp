#pragma once
// The simulator's RPC route table ("morv_full_node"): the full node's routes
// and nine more for farming, auto-farm, reverting and reorganising.
// Loop-only.

#include <memory>

#include "morv/rpc/full_node/full_node_rpc_api.hpp"
#include "morv/simulator/full_node_simulator.hpp"

namespace morv::simulator {

class SimulatorFullNodeRpcApi : public FullNodeRpcApi {
 public:
  SimulatorFullNodeRpcApi(std::shared_ptr<FullNode> node, std::shared_ptr<FullNodeSimulator> simulator);

  rpc::RouteTable get_routes() override;

  async::Task<Json> get_all_blocks(Json request);
  async::Task<Json> farm_block(Json request);
  async::Task<Json> set_auto_farming(Json request);
  async::Task<Json> get_auto_farming(Json request);
  async::Task<Json> get_farming_ph(Json request);
  async::Task<Json> get_all_coins(Json request);
  async::Task<Json> get_all_puzzle_hashes(Json request);
  async::Task<Json> revert_blocks(Json request);
  async::Task<Json> reorg_blocks(Json request);

 private:
  std::shared_ptr<FullNodeSimulator> simulator_;
};

}  // namespace morv::simulator
