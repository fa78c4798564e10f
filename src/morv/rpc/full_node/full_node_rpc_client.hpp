#pragma once
// The full node's typed RPC client: one method per route of the node's
// table, its answers read back into records. Links without the node.
//
// Methods documented "none on failure" (or empty) swallow every failure of
// the call, the node's refusals and transport failures alike; the others
// throw rpc::RpcCallError when the node refuses and std::runtime_error when
// the call fails on the way. A derived client (the simulator's) adds its
// routes as methods built on `fetch`.
//
// Loop-only.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "morv/consensus/block_record.hpp"
#include "morv/rpc/rpc_client.hpp"
#include "morv/types/blockchain_format/end_of_sub_slot_bundle.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/signage_point.hpp"
#include "morv/types/blockchain_format/unfinished_block.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/spend_bundle.hpp"

namespace morv {

// The node's chain state: the object as sent, with its peak read back.
struct BlockchainState {
  Json json;
  std::optional<BlockRecord> peak;
};

// A recent signage point (or sub-slot end), when the node received it and
// whether the chain has since moved past it on another branch.
struct RecentSignagePointOrEos {
  std::optional<SignagePoint> signage_point;
  std::optional<EndOfSubSlotBundle> eos;
  double time_received = 0;
  bool reverted = false;
};

// A coin record of an answer: its JSON form without the `spent` member.
CoinRecord coin_record_from_json(Json json);

class FullNodeRpcClient : public rpc::RpcClient {
 public:
  using rpc::RpcClient::RpcClient;
  explicit FullNodeRpcClient(rpc::RpcClient base) : rpc::RpcClient(std::move(base)) {}

  async::Task<BlockchainState> get_blockchain_state() const;
  // None on failure.
  async::Task<std::optional<FullBlock>> get_block(bytes32 header_hash) const;
  // Blocks at heights [start, end), without their header hashes.
  async::Task<std::vector<FullBlock>> get_blocks(std::uint32_t start, std::uint32_t end,
                                                 bool exclude_reorged = false) const;
  // Every stored block at heights [start, end), main chain or not.
  async::Task<std::vector<FullBlock>> get_all_block(std::uint32_t start, std::uint32_t end) const;
  // None on failure.
  async::Task<std::optional<BlockRecord>> get_block_record_by_height(std::uint32_t height) const;
  // None on failure.
  async::Task<std::optional<BlockRecord>> get_block_record(bytes32 header_hash) const;
  // The records as the node sent them; empty on failure.
  async::Task<JsonArray> get_block_records(std::uint32_t start, std::uint32_t end) const;
  async::Task<std::vector<UnfinishedHeaderBlock>> get_unfinished_block_headers() const;
  async::Task<uint128> get_network_space(bytes32 newer_block_header_hash, bytes32 older_block_header_hash) const;

  // None on failure.
  async::Task<std::optional<CoinRecord>> get_coin_record_by_name(bytes32 coin_id) const;
  // The coin-record queries include spent coins unless told otherwise;
  // heights are sent only when given.
  async::Task<std::vector<CoinRecord>> get_coin_records_by_names(std::vector<bytes32> names,
                                                                 bool include_spent_coins = true,
                                                                 std::optional<std::uint32_t> start_height = {},
                                                                 std::optional<std::uint32_t> end_height = {}) const {
    return coin_records("get_coin_records_by_names", "names", hash_list(names), include_spent_coins, start_height,
                        end_height);
  }
  async::Task<std::vector<CoinRecord>> get_coin_records_by_puzzle_hash(
      bytes32 puzzle_hash, bool include_spent_coins = true, std::optional<std::uint32_t> start_height = {},
      std::optional<std::uint32_t> end_height = {}) const {
    return coin_records("get_coin_records_by_puzzle_hash", "puzzle_hash", Json(puzzle_hash.to_string()),
                        include_spent_coins, start_height, end_height);
  }
  async::Task<std::vector<CoinRecord>> get_coin_records_by_puzzle_hashes(
      std::vector<bytes32> puzzle_hashes, bool include_spent_coins = true,
      std::optional<std::uint32_t> start_height = {}, std::optional<std::uint32_t> end_height = {}) const {
    return coin_records("get_coin_records_by_puzzle_hashes", "puzzle_hashes", hash_list(puzzle_hashes),
                        include_spent_coins, start_height, end_height);
  }
  async::Task<std::vector<CoinRecord>> get_coin_records_by_parent_ids(
      std::vector<bytes32> parent_ids, bool include_spent_coins = true,
      std::optional<std::uint32_t> start_height = {}, std::optional<std::uint32_t> end_height = {}) const {
    return coin_records("get_coin_records_by_parent_ids", "parent_ids", hash_list(parent_ids), include_spent_coins,
                        start_height, end_height);
  }
  async::Task<std::vector<CoinRecord>> get_coin_records_by_hint(bytes32 hint, bool include_spent_coins = true,
                                                                std::optional<std::uint32_t> start_height = {},
                                                                std::optional<std::uint32_t> end_height = {}) const {
    return coin_records("get_coin_records_by_hint", "hint", Json(hint.to_string()), include_spent_coins,
                        start_height, end_height);
  }
  // (additions, removals); two empty lists on failure.
  async::Task<std::pair<std::vector<CoinRecord>, std::vector<CoinRecord>>> get_additions_and_removals(
      bytes32 header_hash) const;
  // None on failure.
  async::Task<std::optional<std::vector<CoinSpend>>> get_block_spends(bytes32 header_hash) const;

  // The answer object (`status`).
  async::Task<Json> push_tx(SpendBundle spend_bundle) const;
  // None on failure.
  async::Task<std::optional<CoinSpend>> get_puzzle_and_solution(bytes32 coin_id, std::uint32_t height) const;
  async::Task<std::vector<bytes32>> get_all_mempool_tx_ids() const;
  // Id -> the item's JSON form.
  async::Task<std::map<bytes32, Json>> get_all_mempool_items() const;
  // The item's JSON form; none on failure.
  async::Task<std::optional<Json>> get_mempool_item_by_tx_id(bytes32 tx_id, bool include_pending = false) const;
  // Exactly one of the two is given; none on failure.
  async::Task<std::optional<RecentSignagePointOrEos>> get_recent_signage_point_or_eos(
      std::optional<bytes32> sp_hash, std::optional<bytes32> challenge_hash) const;
  // The answer object.
  async::Task<Json> get_fee_estimate(std::vector<std::uint64_t> target_times, std::uint64_t cost) const;

 protected:
  static Json hash_list(const std::vector<bytes32>& hashes);
  // (Coroutines take no defaulted class-type parameters: the public
  // methods above forward here.)
  async::Task<std::vector<CoinRecord>> coin_records(std::string route, std::string key, Json value,
                                                    bool include_spent_coins, std::optional<std::uint32_t> start_height,
                                                    std::optional<std::uint32_t> end_height) const;
  // The answer, or none when the call failed in any way (a cancelled call
  // still throws).
  async::Task<std::optional<Json>> fetch_or_none(std::string route, Json request) const;
};

}  // namespace morv
