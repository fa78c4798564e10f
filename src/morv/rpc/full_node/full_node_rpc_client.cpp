/*
 * Wraps each full node query in a JSON request, sends it through the inherited fetch and reads the
 * answer's members back into typed records. Methods that await fetch directly let its exceptions
 * reach the caller, while those that go through fetch_or_none turn a failed call into an empty
 * optional or an empty container. Decoding happens after the call, outside the handlers in
 * fetch_or_none, so an exception raised while reading an answer reaches the caller on both paths.
 * Coin records take a detour through coin_record_from_json, and the coin-record list queries
 * declared in the header share coin_records.
 */
#include "morv/rpc/full_node/full_node_rpc_client.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace morv {

namespace {

Json empty() { return Json(JsonObject{}); }

// No "0x" is put in front here, unlike the ids that the node's get_all_mempool_tx_ids sends out.
Json hex(const bytes32& hash) { return Json(hash.to_string()); }

// Keeps the order of the list. An exception from one item abandons the whole list, so callers get
// no partial result.
template <class Record>
std::vector<Record> records_of(const Json& list) {
  std::vector<Record> out;
  out.reserve(list.as_array().size());
  for (const Json& item : list.as_array()) out.push_back(Record::from_json_dict(item));
  return out;
}

// Separate from records_of because each item must lose its "spent" member before CoinRecord reads
// it.
std::vector<CoinRecord> coin_records_of(const Json& list) {
  std::vector<CoinRecord> out;
  out.reserve(list.as_array().size());
  for (const Json& item : list.as_array()) out.push_back(coin_record_from_json(item));
  return out;
}

}  // namespace

// Works on its own parameter because the erase needs a mutable object, while callers hold their
// answers as const. Anything that is not an object goes to from_json_dict as it came.
CoinRecord coin_record_from_json(Json json) {
  if (json.is_object()) json.as_object().erase("spent");
  return CoinRecord::from_json_dict(json);
}

// Order and duplicates are kept, and an empty vector becomes an empty JSON array rather than a
// missing value.
Json FullNodeRpcClient::hash_list(const std::vector<bytes32>& hashes) {
  JsonArray list;
  list.reserve(hashes.size());
  for (const bytes32& h : hashes) list.push_back(hex(h));
  return Json(std::move(list));
}

// Gives callers one test for success: an engaged optional means the node answered. The reason for
// a failure is dropped, so a caller that must tell a refusal from a lost connection has to use
// fetch itself.
async::Task<std::optional<Json>> FullNodeRpcClient::fetch_or_none(std::string route, Json request) const {
  std::optional<Json> answer;
  try {
    auto fetched = co_await fetch(std::move(route), std::move(request));
    answer = std::move(fetched);
  } catch (const boost::system::system_error& e) {
    // Cancellation must keep unwinding, or a cancelled caller would carry on as if the node had
    // nothing to give. This handler has to come before the std::exception one, which would
    // otherwise match system_error too. Other system errors end here and leave the answer empty.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return answer;
}

async::Task<BlockchainState> FullNodeRpcClient::get_blockchain_state() const {
  Json request = empty();
  const Json answer = co_await fetch("get_blockchain_state", std::move(request));
  BlockchainState state;
  state.json = answer.at("blockchain_state");
  // The pointer refers into state.json, so that member is filled first. A missing or null peak is
  // no error and leaves state.peak empty.
  if (const Json* peak = state.json.find("peak"); peak != nullptr && !peak->is_null()) {
    state.peak = BlockRecord::from_json_dict(*peak);
  }
  co_return state;
}

async::Task<std::optional<FullBlock>> FullNodeRpcClient::get_block(bytes32 header_hash) const {
  Json request(JsonObject{{"header_hash", hex(header_hash)}});
  const std::optional<Json> answer = co_await fetch_or_none("get_block", std::move(request));
  std::optional<FullBlock> block;
  if (answer) block = FullBlock::from_json_dict(answer->at("block"));
  co_return block;
}

async::Task<std::vector<FullBlock>> FullNodeRpcClient::get_blocks(std::uint32_t start, std::uint32_t end,
                                                                  bool exclude_reorged) const {
  // The header hash is always excluded because the items are handed straight to FullBlock and the
  // result has no separate place for a hash.
  Json request(JsonObject{{"start", Json(start)},
                          {"end", Json(end)},
                          {"exclude_header_hash", Json(true)},
                          {"exclude_reorged", Json(exclude_reorged)}});
  const Json answer = co_await fetch("get_blocks", std::move(request));
  co_return records_of<FullBlock>(answer.at("blocks"));
}

// Uses the same route as get_blocks but leaves out exclude_reorged, so the node's own default
// decides, whereas get_blocks states the flag even when it is false.
async::Task<std::vector<FullBlock>> FullNodeRpcClient::get_all_block(std::uint32_t start, std::uint32_t end) const {
  Json request(JsonObject{{"start", Json(start)}, {"end", Json(end)}, {"exclude_header_hash", Json(true)}});
  const Json answer = co_await fetch("get_blocks", std::move(request));
  co_return records_of<FullBlock>(answer.at("blocks"));
}

async::Task<std::optional<BlockRecord>> FullNodeRpcClient::get_block_record_by_height(std::uint32_t height) const {
  Json request(JsonObject{{"height", Json(height)}});
  const std::optional<Json> answer = co_await fetch_or_none("get_block_record_by_height", std::move(request));
  std::optional<BlockRecord> record;
  if (answer) record = BlockRecord::from_json_dict(answer->at("block_record"));
  co_return record;
}

async::Task<std::optional<BlockRecord>> FullNodeRpcClient::get_block_record(bytes32 header_hash) const {
  Json request(JsonObject{{"header_hash", hex(header_hash)}});
  const std::optional<Json> answer = co_await fetch_or_none("get_block_record", std::move(request));
  std::optional<BlockRecord> record;
  if (answer) {
    const Json* value = answer->find("block_record");
    // A missing or null record counts as none here, in addition to a failed call.
    // get_block_record_by_height has no such check and hands the member directly to the parser.
    if (value != nullptr && !value->is_null()) record = BlockRecord::from_json_dict(*value);
  }
  co_return record;
}

async::Task<JsonArray> FullNodeRpcClient::get_block_records(std::uint32_t start, std::uint32_t end) const {
  Json request(JsonObject{{"start", Json(start)}, {"end", Json(end)}});
  const std::optional<Json> answer = co_await fetch_or_none("get_block_records", std::move(request));
  JsonArray records;
  if (answer) {
    const Json* value = answer->find("block_records");
    // A missing member or one that is not an array also gives an empty list, so callers cannot
    // tell "no records" from "no answer".
    if (value != nullptr && value->is_array()) records = value->as_array();
  }
  co_return records;
}

async::Task<std::vector<UnfinishedHeaderBlock>> FullNodeRpcClient::get_unfinished_block_headers() const {
  Json request = empty();
  const Json answer = co_await fetch("get_unfinished_block_headers", std::move(request));
  co_return records_of<UnfinishedHeaderBlock>(answer.at("headers"));
}

// Both hashes have the same type, so swapped arguments still compile; the newer block comes first.
async::Task<uint128> FullNodeRpcClient::get_network_space(bytes32 newer_block_header_hash,
                                                          bytes32 older_block_header_hash) const {
  Json request(JsonObject{{"newer_block_header_hash", hex(newer_block_header_hash)},
                          {"older_block_header_hash", hex(older_block_header_hash)}});
  const Json answer = co_await fetch("get_network_space", std::move(request));
  co_return answer.at("space").as_int<uint128>();
}

// The node reports an unknown coin as an error, so none here means either that the coin is unknown
// or that the call failed.
async::Task<std::optional<CoinRecord>> FullNodeRpcClient::get_coin_record_by_name(bytes32 coin_id) const {
  Json request(JsonObject{{"name", hex(coin_id)}});
  const std::optional<Json> answer = co_await fetch_or_none("get_coin_record_by_name", std::move(request));
  std::optional<CoinRecord> record;
  if (answer) record = coin_record_from_json(answer->at("coin_record"));
  co_return record;
}

// Common body of the list queries: key and value form the one member that differs by route, and
// the rest is the shared filter. Parameters are taken by value so that they live in the coroutine
// frame across the co_await, as the forwarding methods pass temporaries.
async::Task<std::vector<CoinRecord>> FullNodeRpcClient::coin_records(std::string route, std::string key, Json value,
                                                                     bool include_spent_coins,
                                                                     std::optional<std::uint32_t> start_height,
                                                                     std::optional<std::uint32_t> end_height) const {
  JsonObject request;
  request.append(std::move(key), std::move(value));
  request.append("include_spent_coins", Json(include_spent_coins));
  // An omitted bound is left to the node, whose coin_query fills in 0 or UINT32_MAX. With a start
  // of 100 and no end, the window runs from 100 to 4294967295.
  if (start_height) request.append("start_height", Json(*start_height));
  if (end_height) request.append("end_height", Json(*end_height));
  Json body(std::move(request));
  const Json answer = co_await fetch(std::move(route), std::move(body));
  co_return coin_records_of(answer.at("coin_records"));
}

async::Task<std::pair<std::vector<CoinRecord>, std::vector<CoinRecord>>> FullNodeRpcClient::get_additions_and_removals(
    bytes32 header_hash) const {
  Json request(JsonObject{{"header_hash", hex(header_hash)}});
  const std::optional<Json> answer = co_await fetch_or_none("get_additions_and_removals", std::move(request));
  std::pair<std::vector<CoinRecord>, std::vector<CoinRecord>> out;
  if (answer) {
    out.first = coin_records_of(answer->at("additions"));
    out.second = coin_records_of(answer->at("removals"));
  }
  co_return out;
}

// The outer optional separates two cases: none means the call failed, while an engaged but empty
// vector means the block has no spends to report.
async::Task<std::optional<std::vector<CoinSpend>>> FullNodeRpcClient::get_block_spends(bytes32 header_hash) const {
  Json request(JsonObject{{"header_hash", hex(header_hash)}});
  const std::optional<Json> answer = co_await fetch_or_none("get_block_spends", std::move(request));
  std::optional<std::vector<CoinSpend>> spends;
  if (answer) spends = records_of<CoinSpend>(answer->at("block_spends"));
  co_return spends;
}

// A transaction the node marks as failed arrives as an exception. Every other status comes back as
// a normal answer, so the caller must read "status" before treating the bundle as accepted.
async::Task<Json> FullNodeRpcClient::push_tx(SpendBundle spend_bundle) const {
  Json request(JsonObject{{"spend_bundle", spend_bundle.to_json_dict()}});
  auto answer = co_await fetch("push_tx", std::move(request));
  co_return answer;
}

// The height must be that of the block which spent the coin. The node refuses any other height, as
// well as an unknown or unspent coin, and all of these end as none.
async::Task<std::optional<CoinSpend>> FullNodeRpcClient::get_puzzle_and_solution(bytes32 coin_id,
                                                                                 std::uint32_t height) const {
  Json request(JsonObject{{"coin_id", hex(coin_id)}, {"height", Json(height)}});
  const std::optional<Json> answer = co_await fetch_or_none("get_puzzle_and_solution", std::move(request));
  std::optional<CoinSpend> spend;
  if (answer) spend = CoinSpend::from_json_dict(answer->at("coin_solution"));
  co_return spend;
}

async::Task<std::vector<bytes32>> FullNodeRpcClient::get_all_mempool_tx_ids() const {
  Json request = empty();
  const Json answer = co_await fetch("get_all_mempool_tx_ids", std::move(request));
  std::vector<bytes32> ids;
  for (const Json& id : answer.at("tx_ids").as_array()) ids.push_back(bytes32::from_hexstr(id.as_string()));
  co_return ids;
}

async::Task<std::map<bytes32, Json>> FullNodeRpcClient::get_all_mempool_items() const {
  Json request = empty();
  const Json answer = co_await fetch("get_all_mempool_items", std::move(request));
  std::map<bytes32, Json> items;
  // The node sends these keys without "0x" but the ids of get_all_mempool_tx_ids with it; both go
  // through from_hexstr. The map orders items by id, so the order of the answer is lost.
  for (const auto& [id, item] : answer.at("mempool_items").as_object()) items.emplace(bytes32::from_hexstr(id), item);
  co_return items;
}

async::Task<std::optional<Json>> FullNodeRpcClient::get_mempool_item_by_tx_id(bytes32 tx_id,
                                                                              bool include_pending) const {
  Json request(JsonObject{{"tx_id", hex(tx_id)}, {"include_pending", Json(include_pending)}});
  const std::optional<Json> answer = co_await fetch_or_none("get_mempool_item_by_tx_id", std::move(request));
  std::optional<Json> item;
  if (answer) item = answer->at("mempool_item");
  co_return item;
}

async::Task<std::optional<RecentSignagePointOrEos>> FullNodeRpcClient::get_recent_signage_point_or_eos(
    std::optional<bytes32> sp_hash, std::optional<bytes32> challenge_hash) const {
  JsonObject request;
  // sp_hash wins when both are given, and challenge_hash is then not sent.
  if (sp_hash) {
    request.append("sp_hash", hex(*sp_hash));
  } else if (challenge_hash) {
    request.append("challenge_hash", hex(*challenge_hash));
  }
  Json body(std::move(request));
  const std::optional<Json> answer = co_await fetch_or_none("get_recent_signage_point_or_eos", std::move(body));
  std::optional<RecentSignagePointOrEos> out;
  if (answer) {
    RecentSignagePointOrEos r;
    // Must test the same condition as the request above, since the kind of hash sent decides which
    // member the answer is expected to hold. Only one of signage_point and eos is filled.
    if (sp_hash) {
      r.signage_point = SignagePoint::from_json_dict(answer->at("signage_point"));
    } else {
      r.eos = EndOfSubSlotBundle::from_json_dict(answer->at("eos"));
    }
    r.time_received = answer->at("time_received").as_number().to_double();
    r.reverted = answer->at("reverted").as_bool();
    out = std::move(r);
  }
  co_return out;
}

// Sends cost alone, which meets the node's rule of exactly one cost source. The node sorts the
// target times, so match estimates with the "target_times" of the answer, not with the order
// passed in.
async::Task<Json> FullNodeRpcClient::get_fee_estimate(std::vector<std::uint64_t> target_times,
                                                      std::uint64_t cost) const {
  JsonArray times;
  for (std::uint64_t t : target_times) times.push_back(Json(t));
  Json request(JsonObject{{"cost", Json(cost)}, {"target_times", Json(std::move(times))}});
  auto answer = co_await fetch("get_fee_estimate", std::move(request));
  co_return answer;
}

}  // namespace morv
