// The coin-record, transaction, mempool and fee-estimate routes of the full
// node's table.

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "morv/full_node/block_generator.hpp"
#include "morv/full_node/block_store.hpp"
#include "morv/full_node/coin_store.hpp"
#include "morv/full_node/hint_store.hpp"
#include "morv/rpc/full_node/full_node_rpc_api.hpp"
#include "morv/rpc/full_node/full_node_rpc_util.hpp"
#include "morv/util/err.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/hex.hpp"

namespace morv {

using namespace full_node_rpc;

namespace {

// The confirmed-height window and the spent flag of a coin-record query.
struct CoinQuery {
  bool include_spent = false;
  std::uint32_t start_height = 0;
  // Together with the start of 0 this covers every 32-bit height, so a query without bounds
  // filters nothing by height.
  std::uint32_t end_height = UINT32_MAX;
};

// Each bound is replaced only when the request carries it, so either can be given alone. The spent
// flag is taken from the request in every case.
CoinQuery coin_query(const Json& request) {
  CoinQuery q;
  q.include_spent = flag(request, "include_spent_coins");
  if (const Json* v = member(request, "start_height")) q.start_height = height_of(*v).value();
  if (const Json* v = member(request, "end_height")) q.end_height = height_of(*v).value();
  return q;
}

// The cost of one spend of each kind the fee estimate knows by name.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 9> kSpendTypeCosts{{
    {"send_zunt_transaction", 9401710},
    {"tuxa_spend", 36382111},
    {"take_offer", 721393265},
    {"cancel_offer", 212443993},
    {"nft_set_nft_did", 115540006},
    {"nft_transfer_nft", 74385541},
    {"create_new_pool_wallet", 18055407},
    {"pw_absorb_rewards", 82668466},
    {"create_new_did_wallet", 57360396},
}};

}  // namespace

// ---- coin records ----

async::Task<Json> FullNodeRpcApi::get_coin_records_by_puzzle_hash(Json request) {
  // The request is read in full before the first co_await, so a malformed one fails before the
  // store is asked. The other coin queries keep this order.
  const bytes32 puzzle_hash = hash_of(required(request, "puzzle_hash", "Puzzle hash not in request"));
  const CoinQuery q = coin_query(request);
  const std::vector<CoinRecord> records = co_await node_->coin_store().get_coin_records_by_puzzle_hash(
      q.include_spent, puzzle_hash, q.start_height, q.end_height);
  co_return one_member("coin_records", coin_records_json(records));
}

async::Task<Json> FullNodeRpcApi::get_coin_records_by_puzzle_hashes(Json request) {
  // The list form is given kMaxRpcCoinQueryItems as its limit, because one request would otherwise
  // set the size of the store query.
  std::vector<bytes32> puzzle_hashes = hash_list(required(request, "puzzle_hashes", "Puzzle hashes not in request"),
                                                 "puzzle_hashes", kMaxRpcCoinQueryItems);
  const CoinQuery q = coin_query(request);
  const std::vector<CoinRecord> records = co_await node_->coin_store().get_coin_records_by_puzzle_hashes(
      q.include_spent, std::move(puzzle_hashes), q.start_height, q.end_height);
  co_return one_member("coin_records", coin_records_json(records));
}

async::Task<Json> FullNodeRpcApi::get_coin_record_by_name(Json request) {
  const bytes32 name = hash_of(required(request, "name", "Name not in request"));
  const std::optional<CoinRecord> record = co_await node_->coin_store().get_coin_record(name);
  // A single lookup treats a missing coin as an error, while the list queries return the records
  // they find. The client's get_coin_record_by_name turns this error into none.
  if (!record) throw rpc::RpcError("Coin record 0x" + name.to_string() + " not found");
  co_return one_member("coin_record", coin_record_json(*record));
}

async::Task<Json> FullNodeRpcApi::get_coin_records_by_names(Json request) {
  std::vector<bytes32> names =
      hash_list(required(request, "names", "Names not in request"), "names", kMaxRpcCoinQueryItems);
  const CoinQuery q = coin_query(request);
  const std::vector<CoinRecord> records = co_await node_->coin_store().get_coin_records_by_names(
      q.include_spent, std::move(names), q.start_height, q.end_height);
  co_return one_member("coin_records", coin_records_json(records));
}

async::Task<Json> FullNodeRpcApi::get_coin_records_by_parent_ids(Json request) {
  std::vector<bytes32> parent_ids =
      hash_list(required(request, "parent_ids", "Parent IDs not in request"), "parent_ids", kMaxRpcCoinQueryItems);
  const CoinQuery q = coin_query(request);
  const std::vector<CoinRecord> records = co_await node_->coin_store().get_coin_records_by_parent_ids(
      q.include_spent, std::move(parent_ids), q.start_height, q.end_height);
  co_return one_member("coin_records", coin_records_json(records));
}

async::Task<Json> FullNodeRpcApi::get_coin_records_by_hint(Json request) {
  const Json& hint_value = required(request, "hint", "Hint not in request");
  // The hint is parsed as a 32-byte hash first and then turned into plain bytes, the form in which
  // the hint store is asked.
  const Bytes hint = hash_of(hint_value).to_bytes();
  const CoinQuery q = coin_query(request);
  // Two lookups: the hint store gives coin ids, then the coin store loads those coins by name. The
  // spent flag and height window take effect in the second, so fewer records than ids may come
  // back.
  std::vector<bytes32> ids = co_await node_->hint_store().get_coin_ids(hint);
  const std::vector<CoinRecord> records = co_await node_->coin_store().get_coin_records_by_names(
      q.include_spent, std::move(ids), q.start_height, q.end_height);
  co_return one_member("coin_records", coin_records_json(records));
}

// ---- transactions and the mempool ----

async::Task<Json> FullNodeRpcApi::push_tx(Json request) {
  const SpendBundle bundle = SpendBundle::from_json_dict(required(request, "spend_bundle", "Spend bundle not in request"));
  const bytes32 name = bundle.name();
  // This starting value is also the answer for a bundle already in the mempool, which makes
  // pushing the same bundle twice harmless to the caller.
  MempoolInclusionStatus status = MempoolInclusionStatus::SUCCESS;
  std::optional<Err> error;
  if (!node_->mempool_manager().get_spendbundle(name)) {
    auto result = co_await node_->add_transaction(bundle, name, nullptr, false);
    status = result.first;
    error = result.second;
    // The bundle may have entered the mempool by another path while add_transaction was suspended.
    // What counts for the caller is that it is there now, so the status is raised to success.
    if (status != MempoolInclusionStatus::SUCCESS && node_->mempool_manager().get_spendbundle(name)) {
      status = MempoolInclusionStatus::SUCCESS;
    }
  }
  // Only FAILED becomes an error. Other statuses that are not success go back in the answer for
  // the caller to judge.
  if (status == MempoolInclusionStatus::FAILED) {
    const std::string code = error ? std::string(err_name(*error)) : std::string("UNKNOWN");
    throw rpc::RpcError("Failed to include transaction " + name.to_string() + ", error " + code);
  }
  const auto status_name = mempool_inclusion_status_name(static_cast<std::uint8_t>(status));
  co_return one_member("status", Json(std::string(status_name.value_or("UNKNOWN"))));
}

async::Task<Json> FullNodeRpcApi::get_puzzle_and_solution(Json request) {
  const bytes32 coin_id = hash_of(required(request, "coin_id"));
  const uint32 height = height_of(required(request, "height"));
  const std::optional<CoinRecord> record = co_await node_->coin_store().get_coin_record(coin_id);
  // The height must match the spending block exactly: for a coin spent at 500, a request for 499
  // is refused. Testing the record first keeps the later dereferences valid.
  if (!record || !record->spent() || record->spent_block_index != height) {
    throw rpc::RpcError("Invalid height " + std::to_string(height.value()) + ". coin record " +
                        (record ? record->to_string() : std::string("none")));
  }
  const std::optional<bytes32> header_hash = node_->blockchain().height_to_hash(height);
  FullBlockPtr block;
  // Without a hash for this height the block pointer stays null, and the check below reports it
  // just like a block without a generator.
  if (header_hash) block = co_await node_->block_store().get_full_block(*header_hash);
  if (!block || !block->transactions_generator) throw rpc::RpcError("Invalid block or block generator");
  // A second failure point: the block can have a generator program while the chain still returns
  // no complete BlockGenerator for it.
  const std::optional<BlockGenerator> generator = co_await node_->blockchain().get_block_generator(block, nullptr);
  if (!generator) throw rpc::RpcError("Invalid block or block generator");
  const SpendInfo spend = get_puzzle_and_solution_for_coin(*generator, record->coin);
  const CoinSpend coin_spend{record->coin, spend.puzzle, spend.solution};
  co_return one_member("coin_solution", coin_spend.to_json_dict());
}

// The request is ignored. Ids carry a "0x" prefix here, whereas get_all_mempool_items uses the
// bare text as its keys.
async::Task<Json> FullNodeRpcApi::get_all_mempool_tx_ids(Json) {
  JsonArray ids;
  for (const bytes32& id : node_->mempool_manager().mempool().all_item_ids()) {
    ids.push_back(Json("0x" + id.to_string()));
  }
  co_return one_member("tx_ids", Json(std::move(ids)));
}

async::Task<Json> FullNodeRpcApi::get_all_mempool_items(Json) {
  JsonObject items;
  for (const MempoolItem& item : node_->mempool_manager().mempool().all_items()) {
    items.set(item.name().to_string(), item.to_json_dict());
  }
  co_return one_member("mempool_items", Json(std::move(items)));
}

async::Task<Json> FullNodeRpcApi::get_mempool_item_by_tx_id(Json request) {
  const bytes32 tx_id = hash_of(required(request, "tx_id", "No tx_id in request"));
  const bool include_pending = flag(request, "include_pending");
  const std::optional<MempoolItem> item = node_->mempool_manager().get_mempool_item(tx_id, include_pending);
  if (!item) throw rpc::RpcError("Tx id 0x" + tx_id.to_string() + " not in the mempool");
  co_return one_member("mempool_item", item->to_json_dict());
}

// ---- fee estimate ----

async::Task<Json> FullNodeRpcApi::get_fee_estimate(Json request) {
  const Json* targets_value = member(request, "target_times");
  if (targets_value == nullptr || !targets_value->is_array()) {
    throw rpc::RpcError("Request must contain 'target_times' array");
  }
  const JsonArray& target_list = targets_value->as_array();
  // The count is checked before any member is converted, so an oversized list costs no parsing. An
  // empty list passes and yields empty estimates.
  if (target_list.size() > kMaxRpcFeeTargetTimes) {
    throw rpc::RpcError("Too many target_times: " + std::to_string(target_list.size()) + " given, at most " +
                        std::to_string(kMaxRpcFeeTargetTimes) + " per request");
  }
  std::vector<std::uint64_t> target_times;
  for (const Json& t : target_list) {
    // Looks at the number's text for the sign, so that a negative value gets this message instead
    // of whatever the unsigned conversion below would report.
    if (t.is_number() && t.as_number().text().starts_with("-")) {
      throw rpc::RpcError("'target_times' array members must be non-negative");
    }
    target_times.push_back(t.as_int<uint64>().value());
  }

  // Counts which of the three cost sources are present: cost with spend_type gives 2 and is
  // refused, as is 0 for none. spend_count is not a source and is read only along with spend_type.
  const int given = static_cast<int>(member(request, "spend_bundle") != nullptr) +
                    static_cast<int>(member(request, "cost") != nullptr) +
                    static_cast<int>(member(request, "spend_type") != nullptr);
  if (given != 1) {
    throw rpc::RpcError("Request must contain exactly one of ['spend_bundle', 'cost', 'spend_type']");
  }
  MempoolManager& mempool_manager = node_->mempool_manager();
  std::uint64_t cost = 0;
  if (const Json* bundle_value = member(request, "spend_bundle")) {
    const SpendBundle bundle = SpendBundle::from_json_dict(*bundle_value);
    std::optional<Err> refused;
    NPCResult npc;
    // Validation can fail by throwing or by returning a result with an error set. Both are reduced
    // to one code in refused, so the caller sees the same message form either way.
    try {
      auto checked = co_await mempool_manager.pre_validate_spendbundle(bundle, std::nullopt, bundle.name());
      npc = std::move(checked);
    } catch (const ValidationError& e) {
      refused = e.code();
    }
    if (!refused && npc.error) refused = static_cast<Err>(npc.error->value());
    if (refused) throw rpc::RpcError("Spend Bundle failed validation: " + std::string(err_name(*refused)));
    // The cost is read only once both kinds of failure are ruled out.
    cost = npc.cost.value();
  } else if (const Json* cost_value = member(request, "cost")) {
    cost = cost_value->as_int<uint64>().value();
  } else {
    const std::string spend_type = required(request, "spend_type").as_string();
    // Without spend_count the table cost applies to a single spend. For send_zunt_transaction with
    // a count of 3, the cost is 9401710 * 3 = 28205130.
    std::uint64_t spend_count = 1;
    if (const Json* count = member(request, "spend_count")) spend_count = count->as_int<uint64>().value();
    const auto it = std::find_if(kSpendTypeCosts.begin(), kSpendTypeCosts.end(),
                                 [&](const auto& row) { return row.first == spend_type; });
    // The error text for an unknown kind is the name itself, as sent.
    if (it == kSpendTypeCosts.end()) throw rpc::RpcError(spend_type);
    cost = it->second * spend_count;
  }

  // The running minimum below depends on ascending times.
  std::sort(target_times.begin(), target_times.end());
  const FeeEstimatorInterface& estimator = mempool_manager.mempool().fee_estimator();
  std::vector<double> estimates;
  for (std::uint64_t t : target_times) {
    const double estimate = estimator.estimate_fee_rate(t).grints_per_zobu_cost * static_cast<double>(cost);
    // Caps each estimate at the one before, so a longer wait is never quoted a higher fee. Raw
    // values of 50, 70 and 30 become 50, 50 and 30.
    estimates.push_back(estimates.empty() ? estimate : std::min(estimates.back(), estimate));
  }
  JsonArray estimates_json;
  for (double e : estimates) {
    // The cap stays below 2^64 (about 1.845e19), since converting a larger double to a 64-bit
    // integer is undefined. Zero, negative and NaN values fail the comparison and become 0;
    // fractions are cut off, so 12.9 gives 12.
    estimates_json.push_back(Json(e > 0 ? static_cast<std::uint64_t>(std::min(e, 1.8e19)) : std::uint64_t{0}));
  }
  JsonArray targets_json;
  // Sends the sorted times, so that each position matches the estimate at the same position.
  for (std::uint64_t t : target_times) targets_json.push_back(Json(t));
  // A rate per unit of cost for a target time of 1, not multiplied by the cost as the estimates
  // are.
  const double current_fee_rate = estimator.estimate_fee_rate(1).grints_per_zobu_cost;

  const Json state = co_await blockchain_state();
  // These zeros are what the answer reports when there is no peak or no transaction block is
  // found, so a peak_height of 0 can also mean an empty chain.
  std::uint32_t peak_height = 0;
  std::uint64_t last_peak_timestamp = 0;
  std::uint64_t last_block_cost = 0;
  std::uint64_t fees_last_block = 0;
  double fee_rate_last_block = 0.0;
  std::uint32_t last_tx_block_height = 0;
  Blockchain& chain = node_->blockchain();
  if (const std::optional<BlockRecord> peak = chain.get_peak()) {
    peak_height = peak->height.value();
    std::optional<BlockRecord> last_tx;
    // Walks back from the peak to the nearest transaction block: with a peak at 1000 and that
    // block at 997, it looks at four heights. The signed 64-bit counter lets the loop end below 0,
    // where an unsigned one would wrap.
    for (std::int64_t h = peak_height; h >= 0 && !last_tx; --h) {
      if (!chain.contains_height(uint32(static_cast<std::uint32_t>(h)))) continue;
      const BlockRecord& record = chain.height_to_block_record(uint32(static_cast<std::uint32_t>(h)));
      // Stores a copy of the record, so it does not depend on the chain's reference once the
      // co_await below suspends.
      if (record.is_transaction_block()) last_tx = record;
    }
    if (last_tx) {
      // Relies on a transaction block having a timestamp. Fees may be absent and then count as 0.
      last_peak_timestamp = last_tx->timestamp->value();
      last_tx_block_height = last_tx->height.value();
      fees_last_block = last_tx->fees ? last_tx->fees->value() : 0;
      // The record supplies the fees, but the cost is read from the full block, so it has to be
      // loaded. If it or its transactions_info is missing, the cost stays 0.
      const FullBlockPtr block = co_await node_->block_store().get_full_block(last_tx->header_hash);
      if (block && block->transactions_info) last_block_cost = block->transactions_info->cost.value();
      // Avoids dividing by zero and leaves the rate at 0.0. Fees of 5000000 over a cost of
      // 1000000000 give 0.005.
      if (last_block_cost > 0) {
        fee_rate_last_block = static_cast<double>(fees_last_block) / static_cast<double>(last_block_cost);
      }
    }
  }
  // Read after the last co_await, so the mempool's cost, fees and count are taken without a
  // suspension in between and belong together.
  const Mempool& mempool = mempool_manager.mempool();
  JsonObject answer;
  answer.append("estimates", Json(std::move(estimates_json)));
  answer.append("target_times", Json(std::move(targets_json)));
  answer.append("current_fee_rate", current_fee_rate);
  answer.append("mempool_size", mempool.total_mempool_cost());
  answer.append("mempool_fees", mempool.total_mempool_fees());
  answer.append("num_spends", static_cast<std::uint64_t>(mempool.size()));
  answer.append("mempool_max_size", estimator.mempool_max_size());
  // The sync flag comes from the state fetched before the block walk, while peak_height comes from
  // the later get_peak call.
  answer.append("full_node_synced", state.at("sync").at("synced"));
  answer.append("peak_height", peak_height);
  answer.append("last_peak_timestamp", last_peak_timestamp);
  answer.append("node_time_utc", static_cast<std::uint64_t>(node_->clock().unix_now()));
  answer.append("last_block_cost", last_block_cost);
  answer.append("fees_last_block", fees_last_block);
  answer.append("fee_rate_last_block", fee_rate_last_block);
  answer.append("last_tx_block_height", last_tx_block_height);
  co_return Json(std::move(answer));
}

}  // namespace morv
