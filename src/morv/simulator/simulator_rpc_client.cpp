/*
 * Gives the simulator's RPC routes typed C++ signatures. A call builds a JSON object of its
 * arguments, awaits fetch with the route's name and converts the fields it needs from the answer,
 * so the key strings here have to match those the routes read and write. These methods are const
 * and keep nothing between calls; what they report is the simulator's state at the time of the
 * answer. Request and answer are locals of the coroutine, and the results are built as values of
 * their own before it ends.
 */
#include "morv/simulator/simulator_rpc_client.hpp"

#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"

namespace morv::simulator {
namespace {

// Request objects are built member by member: brace lists inside coroutines
// trip g++ 12.
Json object() { return Json(JsonObject()); }
// Changes the request in place and returns the same object, not a copy; the calls below ignore the
// result and go on using their own variable.
Json& with(Json& request, std::string key, Json value) {
  request.as_object().append(std::move(key), std::move(value));
  return request;
}

}  // namespace

async::Task<std::vector<FullBlock>> SimulatorFullNodeRpcClient::get_all_blocks() const {
  Json request = object();
  const Json answer = co_await fetch("get_all_blocks", std::move(request));
  std::vector<FullBlock> out;
  for (const Json& block : answer.at("blocks").as_array()) out.push_back(FullBlock::from_json_dict(block));
  co_return out;
}

async::Task<std::int64_t> SimulatorFullNodeRpcClient::farm_block(bytes32 target_ph, std::int64_t number_of_blocks,
                                                                 bool guarantee_tx_block) const {
  Json request = object();
  with(request, "address", Json(encode_puzzle_hash(target_ph, "tzunt")));
  with(request, "blocks", Json(number_of_blocks));
  with(request, "guarantee_tx_block", Json(guarantee_tx_block));
  const Json answer = co_await fetch("farm_block", std::move(request));
  // as_int yields the checked integer type, and value() unwraps it to the plain std::int64_t of
  // the signature.
  co_return answer.at("new_peak_height").as_int<int64>().value();
}

async::Task<bool> SimulatorFullNodeRpcClient::set_auto_farming(bool set_autofarming) const {
  Json request = object();
  with(request, "auto_farm", Json(set_autofarming));
  const Json answer = co_await fetch("set_auto_farming", std::move(request));
  const bool enabled = answer.at("auto_farm_enabled").as_bool();
  // The answer repeats the setting now in force. Asking for true and reading back false throws, so
  // a value that is returned equals the argument.
  if (enabled != set_autofarming) throw ValueError("The simulator did not take the auto-farm setting");
  co_return enabled;
}

async::Task<bool> SimulatorFullNodeRpcClient::get_auto_farming() const {
  Json request = object();
  const Json answer = co_await fetch("get_auto_farming", std::move(request));
  co_return answer.at("auto_farm_enabled").as_bool();
}

async::Task<bytes32> SimulatorFullNodeRpcClient::get_farming_ph() const {
  Json request = object();
  const Json answer = co_await fetch("get_farming_ph", std::move(request));
  // Plain hex here, unlike farm_block, which sends its puzzle hash as an encoded address.
  co_return bytes32::from_hexstr(answer.at("puzzle_hash").as_string());
}

async::Task<std::vector<CoinRecord>> SimulatorFullNodeRpcClient::get_all_coins(bool include_spent_coins) const {
  Json request = object();
  with(request, "include_spent_coins", Json(include_spent_coins));
  const Json answer = co_await fetch("get_all_coins", std::move(request));
  std::vector<CoinRecord> out;
  for (const Json& record : answer.at("coin_records").as_array()) out.push_back(coin_record_from_json(record));
  co_return out;
}

async::Task<std::map<bytes32, std::pair<uint128, std::uint64_t>>> SimulatorFullNodeRpcClient::get_all_puzzle_hashes()
    const {
  Json request = object();
  const Json answer = co_await fetch("get_all_puzzle_hashes", std::move(request));
  std::map<bytes32, std::pair<uint128, std::uint64_t>> out;
  // The answer is an object keyed by the hex puzzle hash, with a two-element array as each value:
  // [1750, 2] becomes the pair of total 1750 and count 2. The total is read as 128 bits, since a
  // sum of 64-bit amounts can outgrow 64 bits.
  for (const JsonMember& m : answer.at("puzzle_hashes").as_object()) {
    const JsonArray& pair = m.value.as_array();
    // Checked before pair[0] and pair[1] are read, so a short array ends in a ValueError instead
    // of an index past its end.
    if (pair.size() != 2) throw ValueError("a puzzle hash's sum is not an (amount, count) pair");
    out.emplace(bytes32::from_hexstr(m.key), std::pair{pair[0].as_int<uint128>(), pair[1].as_int<uint64>().value()});
  }
  co_return out;
}

async::Task<std::int64_t> SimulatorFullNodeRpcClient::revert_blocks(std::int64_t num_of_blocks,
                                                                    bool delete_all_blocks) const {
  Json request = object();
  with(request, "num_of_blocks", Json(num_of_blocks));
  with(request, "delete_all_blocks", Json(delete_all_blocks));
  const Json answer = co_await fetch("revert_blocks", std::move(request));
  co_return answer.at("new_peak_height").as_int<int64>().value();
}

async::Task<std::int64_t> SimulatorFullNodeRpcClient::reorg_blocks(std::int64_t num_of_blocks_to_rev,
                                                                   std::int64_t num_of_new_blocks,
                                                                   bool revert_all_blocks, bool random_seed) const {
  // All four fields are sent on every call, so the defaults that count are those in this class's
  // declaration, whatever the route would assume for a missing field.
  Json request = object();
  with(request, "num_of_blocks_to_rev", Json(num_of_blocks_to_rev));
  with(request, "num_of_new_blocks", Json(num_of_new_blocks));
  with(request, "revert_all_blocks", Json(revert_all_blocks));
  with(request, "random_seed", Json(random_seed));
  const Json answer = co_await fetch("reorg_blocks", std::move(request));
  co_return answer.at("new_peak_height").as_int<int64>().value();
}

}  // namespace morv::simulator
