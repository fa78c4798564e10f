#pragma once
// The simulator's typed RPC client: the full node's client and one method
// per simulator route. Route failures throw rpc::RpcCallError, transport
// failures std::runtime_error. Loop-only.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "morv/rpc/full_node/full_node_rpc_client.hpp"

namespace morv::simulator {

class SimulatorFullNodeRpcClient : public FullNodeRpcClient {
 public:
  using FullNodeRpcClient::FullNodeRpcClient;
  explicit SimulatorFullNodeRpcClient(rpc::RpcClient base) : FullNodeRpcClient(std::move(base)) {}

  async::Task<std::vector<FullBlock>> get_all_blocks() const;
  // Sends the puzzle hash as a "tzunt" address; the peak height before the
  // call plus `number_of_blocks`.
  async::Task<std::int64_t> farm_block(bytes32 target_ph, std::int64_t number_of_blocks = 1,
                                       bool guarantee_tx_block = false) const;
  // Fails (ValueError) unless the answer is the setting asked for.
  async::Task<bool> set_auto_farming(bool set_autofarming) const;
  async::Task<bool> get_auto_farming() const;
  async::Task<bytes32> get_farming_ph() const;
  async::Task<std::vector<CoinRecord>> get_all_coins(bool include_spent_coins = false) const;
  // Per puzzle hash: (total amount, coin count) of its unspent coins.
  async::Task<std::map<bytes32, std::pair<uint128, std::uint64_t>>> get_all_puzzle_hashes() const;
  // The new peak height.
  async::Task<std::int64_t> revert_blocks(std::int64_t num_of_blocks = 1, bool delete_all_blocks = false) const;
  async::Task<std::int64_t> reorg_blocks(std::int64_t num_of_blocks_to_rev = 1, std::int64_t num_of_new_blocks = 1,
                                         bool revert_all_blocks = false, bool random_seed = true) const;
};

}  // namespace morv::simulator
