/*
 * Answers the chain state, network space and network info queries of the full node and builds the
 * route map that leads requests to their handlers. The state object is put together in one
 * coroutine, which serves both the get_blockchain_state route and the pushes made when the peak or
 * sync mode changes. Block records come from the in-memory chain first and from the block store
 * second, except in get_network_space, which asks the store first. The space figure goes through a
 * 128-bit division rounded by hand, so that large weights and iteration counts lose no precision
 * before the final floating-point product.
 */
#include "morv/rpc/full_node/full_node_rpc_api.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "morv/consensus/pot_iterations.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/full_node/full_node_store.hpp"
#include "morv/rpc/full_node/full_node_rpc_util.hpp"
#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/util/errors.hpp"

namespace morv {

using namespace full_node_rpc;

namespace {

// Zero gives 0, because std::bit_width(0) is 0. A value of 2^64 has a high half of 1 and gives 64
// + 1 = 65.
int bit_width128(unsigned __int128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  return high != 0 ? 64 + std::bit_width(high) : std::bit_width(static_cast<std::uint64_t>(v));
}

// The quotient a / b as the nearest double (ties to even), b > 0: what a
// true division of the two whole numbers gives. A double division of the
// two converted numbers can be one unit off once they pass 2^53.
double correctly_rounded_quotient(unsigned __int128 a, unsigned __int128 b) {
  // Zero has to leave here: its quotient and remainder would both stay 0, and the loop below would
  // never reach 55 bits.
  if (a == 0) return 0.0;
  unsigned __int128 q = a / b;
  unsigned __int128 r = a % b;
  // At least 55 significant bits (53 kept, a guard bit and one more) by
  // long division; the remainder is the sticky bit.
  int exponent = 0;
  // Each turn brings down one more binary digit: the remainder is doubled, and a 1 is appended to
  // q if b fits into it. For 1 / 3 the first turn gives r = 2, q = 0 and the second r = 4 - 3 = 1,
  // q = 1, with exponent -2, so q stands for 1/4 so far. A quotient that already has 55 bits skips
  // the loop and keeps exponent 0.
  while (bit_width128(q) < 55) {
    // The shift pushes the top bit of r out. When that bit was set, the true doubled remainder is
    // at least 2^128 and so above b, even if the truncated r compares as smaller.
    const bool carry = (r >> 127) != 0;
    r <<= 1;
    q <<= 1;
    --exponent;
    if (carry || r >= b) {
      r -= b;  // modulo 2^128: the true 2r - b is below b
      q |= 1;
    }
  }
  // At least 2, since the loop leaves no fewer than 55 bits, and at most 75. The shift by drop - 1
  // below is therefore always valid.
  const int drop = bit_width128(q) - 53;
  unsigned __int128 kept = q >> drop;
  const unsigned __int128 low = q & ((static_cast<unsigned __int128>(1) << drop) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
  // The dropped bits decide the rounding. Above half goes up, and exactly half goes up if a
  // nonzero remainder shows the true value lies higher. A real tie goes up only when kept is odd,
  // which makes it even.
  if (low > half || (low == half && (r != 0 || (kept & 1) != 0))) ++kept;
  // Rounding up can carry kept to 2^53 at most, which a double still holds exactly, so ldexp only
  // has to move the exponent. For 3 / 1 the loop runs 53 times: exponent is -53, drop is 2, kept
  // is 3 * 2^51, and scaling by 2^-51 gives 3.
  return std::ldexp(static_cast<double>(static_cast<std::uint64_t>(kept)), exponent + drop);
}

// The record a block's walk steps to; none when the chain holds none.
const BlockRecord* cached_record(const Blockchain& chain, const bytes32& header_hash) {
  // The pointer refers to the chain's own record, not a copy. Both callers copy the record out at
  // once, before any later co_await could let the chain change.
  return chain.contains_block(header_hash) ? &chain.block_record(header_hash) : nullptr;
}

}  // namespace

uint128 estimate_network_space(const BlockRecord& newer, const BlockRecord& older, const ConsensusConstants& c) {
  const unsigned __int128 delta_weight = newer.weight.value() - older.weight.value();
  // Refusing equal iterations as well keeps the subtraction below from wrapping and guarantees the
  // nonzero divisor that correctly_rounded_quotient needs.
  if (newer.total_iters.value() <= older.total_iters.value()) {
    throw ValueError("Newer block must have more iterations than the older block");
  }
  const unsigned __int128 delta_iters = newer.total_iters.value() - older.total_iters.value();
  const double weight_div_iters = correctly_rounded_quotient(delta_weight, delta_iters);
  // In the order the factors have always been multiplied: each product is
  // rounded, so the order shows in the last bits.
  const double dcf = correctly_rounded_quotient(c.DIFFICULTY_CONSTANT_FACTOR.value(), 1);
  // Each filter bit doubles the estimate; 9 bits, for example, would multiply it by 512.
  const double filter = std::ldexp(1.0, static_cast<int>(c.NUMBER_ZERO_BITS_PLOT_FILTER.value()));
  const double space = UI_ACTUAL_SPACE_CONSTANT_FACTOR * weight_div_iters * dcf * filter;
  // Written as a negated comparison so that a NaN ends here too, along with zero.
  if (!(space > 0)) return uint128(0);
  // Converting a double of 2^128 or more to a 128-bit integer is undefined, so such results are
  // held at the largest value instead.
  if (space >= std::ldexp(1.0, 128)) return uint128(~static_cast<unsigned __int128>(0));
  return uint128(static_cast<unsigned __int128>(space));
}

FullNodeRpcApi::FullNodeRpcApi(std::shared_ptr<FullNode> node) : node_(std::move(node)) {}

FullNodeRpcApi::~FullNodeRpcApi() = default;

// The handlers capture `this`, so the returned table must not be used after this object is gone.
// Entries are assigned by path, which means that adding a name a second time replaces the earlier
// handler.
rpc::RouteTable FullNodeRpcApi::get_routes() {
  rpc::RouteTable routes;
  auto add = [&](const char* name, async::Task<Json> (FullNodeRpcApi::*handler)(Json)) {
    routes[std::string("/") + name] = [this, handler](Json request) { return (this->*handler)(std::move(request)); };
  };
  add("get_blockchain_state", &FullNodeRpcApi::get_blockchain_state);
  add("get_block", &FullNodeRpcApi::get_block);
  add("get_blocks", &FullNodeRpcApi::get_blocks);
  add("get_block_count_metrics", &FullNodeRpcApi::get_block_count_metrics);
  add("get_block_record_by_height", &FullNodeRpcApi::get_block_record_by_height);
  add("get_block_record", &FullNodeRpcApi::get_block_record);
  add("get_block_records", &FullNodeRpcApi::get_block_records);
  add("get_block_spends", &FullNodeRpcApi::get_block_spends);
  add("get_unfinished_block_headers", &FullNodeRpcApi::get_unfinished_block_headers);
  add("get_network_space", &FullNodeRpcApi::get_network_space);
  add("get_additions_and_removals", &FullNodeRpcApi::get_additions_and_removals);
  add("get_initial_freeze_period", &FullNodeRpcApi::get_initial_freeze_period);
  add("get_network_info", &FullNodeRpcApi::get_network_info);
  add("get_recent_signage_point_or_eos", &FullNodeRpcApi::get_recent_signage_point_or_eos);
  add("get_coin_records_by_puzzle_hash", &FullNodeRpcApi::get_coin_records_by_puzzle_hash);
  add("get_coin_records_by_puzzle_hashes", &FullNodeRpcApi::get_coin_records_by_puzzle_hashes);
  add("get_coin_record_by_name", &FullNodeRpcApi::get_coin_record_by_name);
  add("get_coin_records_by_names", &FullNodeRpcApi::get_coin_records_by_names);
  add("get_coin_records_by_parent_ids", &FullNodeRpcApi::get_coin_records_by_parent_ids);
  add("get_coin_records_by_hint", &FullNodeRpcApi::get_coin_records_by_hint);
  add("push_tx", &FullNodeRpcApi::push_tx);
  add("get_puzzle_and_solution", &FullNodeRpcApi::get_puzzle_and_solution);
  add("get_all_mempool_tx_ids", &FullNodeRpcApi::get_all_mempool_tx_ids);
  add("get_all_mempool_items", &FullNodeRpcApi::get_all_mempool_items);
  add("get_mempool_item_by_tx_id", &FullNodeRpcApi::get_mempool_item_by_tx_id);
  add("get_fee_estimate", &FullNodeRpcApi::get_fee_estimate);
  return routes;
}

async::Task<std::vector<Json>> FullNodeRpcApi::state_changed(std::string change, Json data) {
  std::vector<Json> payloads;
  if (change == "new_peak" || change == "sync_mode") {
    // The state is built once for both receivers: the first payload takes a copy and the second
    // takes the object itself, so their order matters. Any change name not tested here yields an
    // empty list.
    Json state = co_await get_blockchain_state(Json(JsonObject{}));
    payloads.push_back(rpc::create_payload_dict("get_blockchain_state", state, service_name(), "wallet_ui"));
    payloads.push_back(rpc::create_payload_dict("get_blockchain_state", std::move(state), service_name(), "metrics"));
  } else if (change == "block" || change == "signage_point") {
    payloads.push_back(rpc::create_payload_dict(change, std::move(data), service_name(), "metrics"));
  }
  co_return payloads;
}

async::Task<std::optional<BlockRecord>> FullNodeRpcApi::block_record_by_hash(bytes32 header_hash) {
  // The record is returned by value, so the caller's result doesn't depend on the chain keeping
  // this entry.
  if (const BlockRecord* cached = cached_record(node_->blockchain(), header_hash)) co_return *cached;
  auto stored = co_await node_->block_store().get_block_record(header_hash);
  co_return stored;
}

// ---- chain state ----

async::Task<Json> FullNodeRpcApi::blockchain_state() {
  FullNode& n = *node_;
  std::string node_id;
  bool has_server = true;
  // A std::logic_error here is taken to mean that there is no server yet. The node id then stays
  // empty, and synced is reported as false further down.
  try {
    node_id = n.server().node_id().to_string();
  } catch (const std::logic_error&) {
    has_server = false;
  }
  // Until the node is initialized, a fixed answer of zeros and a null peak is returned, and the
  // chain, sync store and mempool aren't touched.
  if (!n.initialized()) {
    JsonObject sync;
    sync.append("sync_mode", false);
    sync.append("synced", false);
    sync.append("sync_tip_height", 0);
    sync.append("sync_progress_height", 0);
    JsonObject state;
    state.append("peak", nullptr);
    state.append("genesis_challenge_initialized", false);
    state.append("sync", Json(std::move(sync)));
    for (const char* key : {"difficulty", "sub_slot_iters", "space", "average_block_time", "mempool_size",
                            "mempool_cost"}) {
      state.append(key, 0);
    }
    state.append("mempool_min_fees", one_member("cost_5000000", 0));
    state.append("mempool_max_total_cost", 0);
    state.append("block_max_cost", 0);
    state.append("node_id", node_id);
    co_return Json(std::move(state));
  }

  Blockchain& chain = n.blockchain();
  const ConsensusConstants& constants = n.constants();
  const std::optional<BlockRecord> peak = chain.get_peak();

  // The starting constants stand when there is no peak or the peak is at height 0, where no
  // previous block exists to compare with.
  uint64 difficulty = constants.DIFFICULTY_STARTING;
  uint64 sub_slot_iters = constants.SUB_SLOT_ITERS_STARTING;
  if (peak && peak->height.value() > 0) {
    const std::optional<BlockRecord> prev = co_await block_record_by_hash(peak->prev_hash);
    // A block's difficulty is the weight it adds to its predecessor: weights of 1000 and 930 give
    // 70. If the previous record can't be found, the starting difficulty remains.
    if (prev) difficulty = uint64(static_cast<std::uint64_t>(peak->weight.value() - prev->weight.value()));
    sub_slot_iters = peak->sub_slot_iters;
  }

  SyncStore& sync_store = n.sync_store();
  // Either flag counts as syncing. Outside of sync both heights are reported as 0.
  const bool sync_mode = sync_store.get_sync_mode() || sync_store.get_long_sync();
  std::uint32_t sync_tip_height = 0;
  std::uint32_t sync_progress_height = 0;
  if (sync_mode) {
    if (sync_store.target_peak()) sync_tip_height = sync_store.target_peak()->height.value();
    if (peak) {
      sync_progress_height = peak->height.value();
      // With no target peak known yet, the tip falls back to the node's own peak, so progress and
      // tip are then equal.
      if (sync_tip_height == 0) sync_tip_height = peak->height.value();
    }
  }

  uint128 space(0);
  std::uint32_t average_block_time = 0;
  // A peak above height 1 leaves room for an older block, whose height is held at 1 or more below.
  if (peak && peak->height.value() > 1) {
    // The inner min stops the unsigned subtraction from wrapping on short chains. A peak at 5000
    // gives 392, while a peak at 100 gives 0, which max raises to 1.
    const std::uint32_t older_height =
        std::max<std::uint32_t>(1, peak->height.value() - std::min(peak->height.value(), kSpaceEstimateBlocks));
    if (const auto older_hash = chain.height_to_hash(uint32(older_height))) {
      const std::optional<BlockRecord> older = co_await block_record_by_hash(*older_hash);
      // estimate_network_space throws when iterations don't grow, so the case is tested first and
      // space simply stays 0.
      if (older && older->total_iters.value() < peak->total_iters.value()) {
        space = estimate_network_space(*peak, *older, constants);
      }
    }
    // Both ends walked back to transaction blocks.
    std::optional<BlockRecord> newer_tx = peak;
    // The walk ends at a transaction block, at height 0, or with no value if a record is missing;
    // the last case skips the time estimate.
    while (newer_tx && !newer_tx->is_transaction_block() && newer_tx->height.value() > 0) {
      newer_tx = co_await block_record_by_hash(newer_tx->prev_hash);
    }
    std::optional<BlockRecord> older_tx;
    if (newer_tx) {
      const std::uint32_t h = newer_tx->height.value();
      // The span is counted back from the newer transaction block, not from the peak, and is
      // clamped in the same way as above.
      const std::uint32_t at = std::max<std::uint32_t>(1, h - std::min(h, kSpaceEstimateBlocks));
      if (const auto hash = chain.height_to_hash(uint32(at))) older_tx = co_await block_record_by_hash(*hash);
      while (older_tx && !older_tx->is_transaction_block() && older_tx->height.value() > 0) {
        older_tx = co_await block_record_by_hash(older_tx->prev_hash);
      }
    }
    // Two ends at one height (a chain with a single transaction block)
    // give no time.
    if (newer_tx && older_tx && newer_tx->timestamp && older_tx->timestamp &&
        newer_tx->height.value() > older_tx->height.value()) {
      // Each timestamp becomes a double before the subtraction, so an older block with a later
      // timestamp gives a negative number instead of a huge unsigned one.
      const double seconds =
          static_cast<double>(newer_tx->timestamp->value()) - static_cast<double>(older_tx->timestamp->value());
      const double per_block = seconds / static_cast<double>(newer_tx->height.value() - older_tx->height.value());
      // The fraction is cut off: 86400 seconds over 4608 blocks is 18.75 and is reported as 18. A
      // zero or negative average leaves 0.
      if (per_block > 0) average_block_time = static_cast<std::uint32_t>(per_block);
    }
  }

  bool synced = false;
  if (has_server) {
    const bool node_synced = co_await n.synced();
    if (node_synced) {
      const std::string network = n.config()["selected_network"].as<std::string>();
      // A network with "simulator" in its name needs no peers to count as synced; others need at
      // least one full node connection.
      synced = network.find("simulator") != std::string::npos ||
               !n.server().get_connections(NodeType::FULL_NODE).empty();
    }
  }

  JsonObject sync;
  sync.append("sync_mode", sync_mode);
  sync.append("synced", synced);
  sync.append("sync_tip_height", sync_tip_height);
  sync.append("sync_progress_height", sync_progress_height);

  // No co_await follows, so the mempool figures belong to one moment. The peak was copied at the
  // start and may be older than they are.
  const MempoolManager& mempool_manager = n.mempool_manager();
  const Mempool& mempool = mempool_manager.mempool();
  JsonObject state;
  state.append("peak", peak ? peak->to_json_dict() : Json(nullptr));
  state.append("genesis_challenge_initialized", true);
  state.append("sync", Json(std::move(sync)));
  state.append("difficulty", difficulty);
  state.append("sub_slot_iters", sub_slot_iters);
  state.append("space", space);
  state.append("average_block_time", average_block_time);
  state.append("mempool_size", static_cast<std::uint64_t>(mempool.size()));
  state.append("mempool_cost", mempool.total_mempool_cost());
  state.append("mempool_fees", mempool.total_mempool_fees());
  state.append("mempool_min_fees", one_member("cost_5000000", mempool.get_min_fee_rate(5000000)));
  state.append("mempool_max_total_cost", mempool_manager.mempool_max_total_cost());
  state.append("block_max_cost", constants.MAX_BLOCK_COST_ZOBU);
  state.append("node_id", node_id);
  co_return Json(std::move(state));
}

async::Task<Json> FullNodeRpcApi::get_blockchain_state(Json) {
  Json state = co_await blockchain_state();
  co_return one_member("blockchain_state", std::move(state));
}

async::Task<Json> FullNodeRpcApi::get_network_space(Json request) {
  const Json* newer_value = member(request, "newer_block_header_hash");
  const Json* older_value = member(request, "older_block_header_hash");
  if (newer_value == nullptr || older_value == nullptr) {
    throw rpc::RpcError("Invalid request. newer_block_header_hash and older_block_header_hash required");
  }
  // The texts are kept as the caller sent them, so that the not-found errors quote the same form.
  const std::string newer_text = newer_value->as_string();
  const std::string older_text = older_value->as_string();
  const bytes32 newer_hash = hash_of(*newer_value);
  const bytes32 older_hash = hash_of(*older_value);
  if (newer_hash == older_hash) throw rpc::RpcError("New and old must not be the same");
  // The newer block may come from the store or from the in-memory chain, while the older one is
  // looked up in the store alone.
  std::optional<BlockRecord> newer = co_await node_->block_store().get_block_record(newer_hash);
  if (!newer) {
    if (const BlockRecord* cached = cached_record(node_->blockchain(), newer_hash)) newer = *cached;
  }
  if (!newer) throw rpc::RpcError("Newer block " + newer_text + " not found");
  const std::optional<BlockRecord> older = co_await node_->block_store().get_block_record(older_hash);
  if (!older) throw rpc::RpcError("Older block " + older_text + " not found");
  // A newer block without more iterations than the older one makes this throw ValueError, so
  // swapping the two hashes ends in an error.
  co_return one_member("space", estimate_network_space(*newer, *older, node_->constants()));
}

async::Task<Json> FullNodeRpcApi::get_initial_freeze_period(Json) {
  co_return one_member("INITIAL_FREEZE_END_TIMESTAMP", kInitialFreezeEndTimestamp);
}

async::Task<Json> FullNodeRpcApi::get_network_info(Json) {
  // Bound as const so that the lookups below can't add keys to the node's live config, which
  // yaml-cpp's non-const operator[] may do. A missing key throws at as() or earlier.
  const YAML::Node& config = node_->config();
  const std::string network = config["selected_network"].as<std::string>();
  const std::string prefix = config["network_overrides"]["config"][network]["address_prefix"].as<std::string>();
  JsonObject answer;
  answer.append("network_name", network);
  answer.append("network_prefix", prefix);
  co_return Json(std::move(answer));
}

}  // namespace morv
