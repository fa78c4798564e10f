/*
 * Adds the simulator's own routes to those of the full node RPC API. A handler reads its members
 * from the JSON request, turns them into a call on the simulator and wraps the result in an object
 * with one member. Block counts and heights are worked out as signed 64-bit numbers, so that a
 * result below zero can be seen and refused before it is narrowed to a uint32. The handlers read
 * the peak from the node but leave changes of the chain to the simulator, which runs them one at a
 * time.
 */
#include "morv/simulator/simulator_rpc_api.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "morv/rpc/full_node/full_node_rpc_util.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"

namespace morv::simulator {
namespace {

using full_node_rpc::member;
using full_node_rpc::one_member;
using full_node_rpc::required;

// A boolean (or 0 / 1) member.
bool flag(const Json& request, std::string_view key, bool fallback) {
  const Json* value = member(request, key);
  if (value == nullptr) return fallback;
  if (value->is_bool()) return value->as_bool();
  // Any number other than 0 counts as true, so 2 does too.
  if (value->is_number()) return value->as_int<int64>().value() != 0;
  throw rpc::RpcError(std::string(key) + " must be a boolean, got " + value->dump());
}

// A count, as a number or its decimal text; RpcError when negative.
std::int64_t count(const Json& request, std::string_view key, std::int64_t fallback) {
  const Json* value = member(request, key);
  if (value == nullptr) return fallback;
  const std::int64_t n =
      value->is_string() ? int64::from_text(value->as_string()).value() : value->as_int<int64>().value();
  if (n < 0) throw rpc::RpcError(std::string(key) + " must not be negative");
  return n;
}

uint32 height_value(std::int64_t height) {
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would become
  // height 0.
  if (height < 0 || height > std::int64_t{UINT32_MAX}) throw rpc::RpcError("height out of range");
  return uint32(static_cast<std::uint32_t>(height));
}

}  // namespace

// Both arguments have to concern the same node: heights are read through node_, while the blocks
// are farmed and removed through simulator_.
SimulatorFullNodeRpcApi::SimulatorFullNodeRpcApi(std::shared_ptr<FullNode> node,
                                                 std::shared_ptr<FullNodeSimulator> simulator)
    : FullNodeRpcApi(std::move(node)), simulator_(std::move(simulator)) {}

rpc::RouteTable SimulatorFullNodeRpcApi::get_routes() {
  // Binds a member function to this object as a plain handler. The handler keeps a bare `this`, so
  // the API object has to outlive the route table.
  const auto route = [this](async::Task<Json> (SimulatorFullNodeRpcApi::*handler)(Json)) -> rpc::RpcHandler {
    return [this, handler](Json request) { return (this->*handler)(std::move(request)); };
  };
  rpc::RouteTable routes = FullNodeRpcApi::get_routes();
  routes.emplace("/get_all_blocks", route(&SimulatorFullNodeRpcApi::get_all_blocks));
  routes.emplace("/farm_block", route(&SimulatorFullNodeRpcApi::farm_block));
  routes.emplace("/set_auto_farming", route(&SimulatorFullNodeRpcApi::set_auto_farming));
  routes.emplace("/get_auto_farming", route(&SimulatorFullNodeRpcApi::get_auto_farming));
  routes.emplace("/get_farming_ph", route(&SimulatorFullNodeRpcApi::get_farming_ph));
  routes.emplace("/get_all_coins", route(&SimulatorFullNodeRpcApi::get_all_coins));
  routes.emplace("/get_all_puzzle_hashes", route(&SimulatorFullNodeRpcApi::get_all_puzzle_hashes));
  routes.emplace("/revert_blocks", route(&SimulatorFullNodeRpcApi::revert_blocks));
  routes.emplace("/reorg_blocks", route(&SimulatorFullNodeRpcApi::reorg_blocks));
  return routes;
}

async::Task<Json> SimulatorFullNodeRpcApi::get_all_blocks(Json) {
  JsonArray blocks;
  for (const FullBlockPtr& block : co_await simulator_->get_all_full_blocks()) {
    blocks.push_back(record_to_json_dict(*block));
  }
  co_return one_member("blocks", Json(std::move(blocks)));
}

async::Task<Json> SimulatorFullNodeRpcApi::farm_block(Json request) {
  const bytes32 puzzle_hash = decode_puzzle_hash(required(request, "address").as_string());
  const std::int64_t blocks = count(request, "blocks", 1);
  const bool guarantee_tx_block = flag(request, "guarantee_tx_block", false);
  const auto peak_height = node_->blockchain().get_peak_height();
  // An empty chain counts as peak 0, which fits because the simulator then makes the genesis block
  // first and farms on top of it: three blocks on an empty chain end at height 3, and three on
  // peak 5 at height 8.
  const std::int64_t start = peak_height ? std::int64_t{peak_height->value()} : 0;
  const FarmNewBlockProtocol farm{puzzle_hash};
  // Each block is awaited before the next is begun, as it builds on the peak the last one left. If
  // one fails, those farmed before it stay on the chain. A count of 0 farms nothing and returns
  // the starting height.
  for (std::int64_t i = 0; i < blocks; ++i) {
    if (guarantee_tx_block) {
      co_await simulator_->farm_new_transaction_block(farm);
    } else {
      co_await simulator_->farm_new_block(farm);
    }
  }
  co_return one_member("new_peak_height", Json(start + blocks));
}

async::Task<Json> SimulatorFullNodeRpcApi::set_auto_farming(Json request) {
  const Json& value = required(request, "auto_farm");
  // Stricter than flag(): the member must be present, and 0 or 1 is refused.
  if (!value.is_bool()) throw rpc::RpcError("auto_farm must be a boolean, got " + value.dump());
  const bool enabled = co_await simulator_->update_autofarm_config(value.as_bool());
  co_return one_member("auto_farm_enabled", Json(enabled));
}

async::Task<Json> SimulatorFullNodeRpcApi::get_auto_farming(Json) {
  co_return one_member("auto_farm_enabled", Json(simulator_->auto_farm()));
}

async::Task<Json> SimulatorFullNodeRpcApi::get_farming_ph(Json) {
  // The generator's farmer puzzle hash, which auto-farmed blocks and the blocks of reorg_blocks
  // pay as well.
  co_return one_member("puzzle_hash", Json(simulator_->bt().farmer_ph().to_string()));
}

async::Task<Json> SimulatorFullNodeRpcApi::get_all_coins(Json request) {
  const GetAllCoinsProtocol asked{flag(request, "include_spent_coins", false)};
  const std::vector<CoinRecord> records = co_await simulator_->get_all_coins(asked);
  co_return one_member("coin_records", full_node_rpc::coin_records_json(records));
}

async::Task<Json> SimulatorFullNodeRpcApi::get_all_puzzle_hashes(Json) {
  JsonObject out;
  // The value under a puzzle hash is an array of total and count: two unspent coins of 3 and 4
  // give [7, 2].
  for (const auto& [ph, sum] : co_await simulator_->get_all_puzzle_hashes()) {
    JsonArray pair;
    pair.push_back(Json(sum.first));
    pair.push_back(Json(sum.second));
    out.append(ph.to_string(), Json(std::move(pair)));
  }
  co_return one_member("puzzle_hashes", Json(std::move(out)));
}

async::Task<Json> SimulatorFullNodeRpcApi::revert_blocks(Json request) {
  const std::int64_t num_of_blocks = count(request, "num_of_blocks", 1);
  const bool delete_all_blocks = flag(request, "delete_all_blocks", false);
  const auto peak_height = node_->blockchain().get_peak_height();
  if (!peak_height) throw rpc::RpcError("No blocks to revert");
  // With peak 10 and a count of 3 the new peak is 7. delete_all_blocks overrides the count and
  // still keeps the blocks at heights 0 and 1. A count of 0 passes the check below but is refused
  // by revert_block_height, which wants a height under the present peak.
  const std::int64_t new_height = delete_all_blocks ? 1 : std::int64_t{peak_height->value()} - num_of_blocks;
  if (new_height < 1) throw rpc::RpcError("Cannot revert to a height less than 1.");
  co_await simulator_->revert_block_height(height_value(new_height));
  co_return one_member("new_peak_height", Json(new_height));
}

async::Task<Json> SimulatorFullNodeRpcApi::reorg_blocks(Json request) {
  const std::int64_t to_revert = count(request, "num_of_blocks_to_rev", 1);
  const std::int64_t new_blocks = count(request, "num_of_new_blocks", 1);
  const bool revert_all_blocks = flag(request, "revert_all_blocks", false);
  const bool random_seed = flag(request, "random_seed", true);
  std::optional<bytes32> seed;
  // A fresh seed makes repeated calls build different branches. With random_seed false the seed
  // stays empty and the simulator uses default_reorg_seed().
  if (random_seed) {
    std::array<std::uint8_t, 32> random{};
    // Without this check a failure would leave the zero-filled array to be used as the seed.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      throw std::runtime_error("no random bytes available");
    }
    seed = bytes32(random);
  }
  const auto peak_height = node_->blockchain().get_peak_height();
  if (!peak_height) throw rpc::RpcError("No blocks to revert");
  const std::int64_t peak = peak_height->value();
  // With peak 10, three blocks to revert and two new ones, the fork is at 7 and the new peak at
  // 12, so blocks 8 to 10 give way to a branch of five, 8 to 12. num_of_new_blocks therefore
  // counts from the old peak and not from the fork.
  const std::int64_t fork_height = revert_all_blocks ? 1 : peak - to_revert;
  const std::int64_t new_height = peak + new_blocks;
  if (fork_height < 1) throw rpc::RpcError("Cannot reorganise from a height less than 1.");
  // Refuses a num_of_new_blocks of 0, as the branch has to end above the present peak to replace
  // it.
  if (new_height < peak + 1) throw rpc::RpcError("The new peak must be at least one block above the current peak.");
  const ReorgProtocol reorg{height_value(fork_height), height_value(new_height), simulator_->bt().farmer_ph(), seed};
  co_await simulator_->reorg_from_index_to_new_index(reorg);
  co_return one_member("new_peak_height", Json(new_height));
}

}  // namespace morv::simulator
