#pragma once
// The full node's RPC route table ("morv_full_node"): chain state, blocks
// and block records, coin records, the mempool and fee estimates, and the
// pushes of the node's state changes on the daemon link.
//
// A derived table (the simulator's) adds routes by overriding get_routes:
// it takes this table's routes and adds its own to the map.
//
// Loop-only: every route runs on the node's event loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/consensus/block_record.hpp"
#include "morv/full_node/full_node.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/util/json.hpp"

namespace morv {

// Bounds on list arguments, checked before anything reaches the stores.
// Coin ids, puzzle hashes and parent ids of one coin-record query.
inline constexpr std::size_t kMaxRpcCoinQueryItems = 10000;
// Heights of one get_blocks call (full blocks are large).
inline constexpr std::size_t kMaxRpcBlockHeights = 1000;
// Heights of one get_block_records call.
inline constexpr std::size_t kMaxRpcBlockRecordHeights = 10000;
// Target times of one fee estimate.
inline constexpr std::size_t kMaxRpcFeeTargetTimes = 100;

// The end-of-network-freeze timestamp the route get_initial_freeze_period
// answers.
inline constexpr std::uint64_t kInitialFreezeEndTimestamp = 1620061200;
// Blocks between the two records of the space and block-time estimates.
inline constexpr std::uint32_t kSpaceEstimateBlocks = 4608;
// How far back the "reverted" walks of get_recent_signage_point_or_eos go.
inline constexpr int kMaxSignagePointWalkBlocks = 200;
inline constexpr int kMaxEosWalkSubSlots = 10;

// The estimated network space between two block records: the space factor
// times the weight gained per iteration, times the difficulty constant
// factor and the plot filter's 2^bits, cut to a whole number. The weight
// over iterations quotient is correctly rounded. ValueError when `newer`
// has no more iterations than `older`.
uint128 estimate_network_space(const BlockRecord& newer, const BlockRecord& older, const ConsensusConstants& c);

class FullNodeRpcApi : public rpc::RpcApi {
 public:
  explicit FullNodeRpcApi(std::shared_ptr<FullNode> node);
  ~FullNodeRpcApi() override;

  std::string service_name() const override { return "morv_full_node"; }
  // Path ("/" and the name) to handler, for every route of this table.
  rpc::RouteTable get_routes() override;
  // "new_peak" and "sync_mode": the chain state to "wallet_ui" and
  // "metrics"; "block" and "signage_point": the change to "metrics".
  async::Task<std::vector<Json>> state_changed(std::string change, Json data) override;

  FullNode& node() const { return *node_; }

  // The `blockchain_state` object of get_blockchain_state and the pushes.
  async::Task<Json> blockchain_state();

  // ---- routes ----
  async::Task<Json> get_blockchain_state(Json request);
  async::Task<Json> get_block(Json request);
  async::Task<Json> get_blocks(Json request);
  async::Task<Json> get_block_count_metrics(Json request);
  async::Task<Json> get_block_record_by_height(Json request);
  async::Task<Json> get_block_record(Json request);
  async::Task<Json> get_block_records(Json request);
  async::Task<Json> get_block_spends(Json request);
  async::Task<Json> get_unfinished_block_headers(Json request);
  async::Task<Json> get_network_space(Json request);
  async::Task<Json> get_additions_and_removals(Json request);
  async::Task<Json> get_initial_freeze_period(Json request);
  async::Task<Json> get_network_info(Json request);
  async::Task<Json> get_recent_signage_point_or_eos(Json request);
  async::Task<Json> get_coin_records_by_puzzle_hash(Json request);
  async::Task<Json> get_coin_records_by_puzzle_hashes(Json request);
  async::Task<Json> get_coin_record_by_name(Json request);
  async::Task<Json> get_coin_records_by_names(Json request);
  async::Task<Json> get_coin_records_by_parent_ids(Json request);
  async::Task<Json> get_coin_records_by_hint(Json request);
  async::Task<Json> push_tx(Json request);
  async::Task<Json> get_puzzle_and_solution(Json request);
  async::Task<Json> get_all_mempool_tx_ids(Json request);
  async::Task<Json> get_all_mempool_items(Json request);
  async::Task<Json> get_mempool_item_by_tx_id(Json request);
  async::Task<Json> get_fee_estimate(Json request);

 protected:
  // The record of a block by hash: the in-memory chain's, else the block
  // store's; none when neither holds it.
  async::Task<std::optional<BlockRecord>> block_record_by_hash(bytes32 header_hash);

  std::shared_ptr<FullNode> node_;
};

}  // namespace morv
