/*
 * Turns typed calls into JSON requests for the base client's fetch, which is given a route name
 * and a body, and hands the awaited answer back. Routes without arguments send an empty object,
 * the plot listings send whatever their request type serialises to, and the rest build their
 * objects by hand. Some answers are returned whole, others are narrowed to the part the caller
 * needs. A refused call leaves as an exception, except in the two lookups that answer nullopt
 * instead.
 */
#include "morv/farmer/farmer_rpc_client.hpp"

namespace morv::farmer {

namespace {

// A request body with no keys is still a JSON object, not null.
Json empty() { return Json(JsonObject{}); }

}  // namespace

async::Task<std::optional<Json>> FarmerRpcClient::get_signage_point(bytes32 sp_hash) const {
  Json request(JsonObject{{"sp_hash", Json(sp_hash.to_string())}});
  // Declared outside the try block so that the single co_return below serves both outcomes: the
  // found answer, or nullopt after a failed call.
  std::optional<Json> answer;
  try {
    auto found = co_await fetch("get_signage_point", std::move(request));
    answer = std::move(found);
  } catch (const rpc::RpcCallError&) {
    // Whatever the route's reason for failing, the caller sees nullopt; other exceptions, such as
    // a transport failure, pass through.
    answer.reset();
  }
  co_return answer;
}

async::Task<JsonArray> FarmerRpcClient::get_signage_points() const {
  Json request = empty();
  const Json answer = co_await fetch("get_signage_points", std::move(request));
  co_return answer.at("signage_points").as_array();
}

async::Task<Json> FarmerRpcClient::get_reward_targets(bool search_for_private_key,
                                                       std::uint32_t max_ph_to_search) const {
  Json request(JsonObject{{"search_for_private_key", Json(search_for_private_key)},
                          {"max_ph_to_search", Json(max_ph_to_search)}});
  const Json answer = co_await fetch("get_reward_targets", std::move(request));
  JsonObject out{{"farmer_target", answer.at("farmer_target")}, {"pool_target", answer.at("pool_target")}};
  // These two keys are optional in the answer, so they are looked up with find and copied only
  // when present; a caller must test for them too.
  for (const char* key : {"have_pool_sk", "have_farmer_sk"}) {
    if (const Json* v = answer.find(key)) out.set(key, *v);
  }
  co_return Json(std::move(out));
}

async::Task<Json> FarmerRpcClient::set_reward_targets(std::optional<std::string> farmer_target,
                                                       std::optional<std::string> pool_target) const {
  JsonObject request;
  // A target that was not given leaves its key out altogether: with only pool_target set, the body
  // holds that one key, and with neither it is an empty object that is still sent.
  if (farmer_target) request.set("farmer_target", Json(std::move(*farmer_target)));
  if (pool_target) request.set("pool_target", Json(std::move(*pool_target)));
  Json body(std::move(request));
  auto answer = co_await fetch("set_reward_targets", std::move(body));
  co_return answer;
}

async::Task<Json> FarmerRpcClient::get_pool_state() const {
  Json request = empty();
  auto answer = co_await fetch("get_pool_state", std::move(request));
  co_return answer;
}

async::Task<Json> FarmerRpcClient::set_payout_instructions(bytes32 launcher_id, std::string payout_instructions) const {
  Json request(JsonObject{{"launcher_id", Json(launcher_id.to_string())},
                          {"payout_instructions", Json(std::move(payout_instructions))}});
  auto answer = co_await fetch("set_payout_instructions", std::move(request));
  co_return answer;
}

async::Task<Json> FarmerRpcClient::get_harvesters() const {
  Json request = empty();
  auto answer = co_await fetch("get_harvesters", std::move(request));
  co_return answer;
}

async::Task<Json> FarmerRpcClient::get_harvesters_summary() const {
  Json request = empty();
  auto answer = co_await fetch("get_harvesters_summary", std::move(request));
  co_return answer;
}

async::Task<Json> FarmerRpcClient::get_harvester_plots_valid(PlotInfoRequestData request) const {
  Json body = request.to_json_dict();
  auto answer = co_await fetch("get_harvester_plots_valid", std::move(body));
  co_return answer;
}

async::Task<Json> FarmerRpcClient::get_harvester_plots_invalid(PlotPathRequestData request) const {
  Json body = request.to_json_dict();
  auto answer = co_await fetch("get_harvester_plots_invalid", std::move(body));
  co_return answer;
}

async::Task<Json> FarmerRpcClient::get_harvester_plots_keys_missing(PlotPathRequestData request) const {
  Json body = request.to_json_dict();
  auto answer = co_await fetch("get_harvester_plots_keys_missing", std::move(body));
  co_return answer;
}

async::Task<Json> FarmerRpcClient::get_harvester_plots_duplicates(PlotPathRequestData request) const {
  Json body = request.to_json_dict();
  auto answer = co_await fetch("get_harvester_plots_duplicates", std::move(body));
  co_return answer;
}

async::Task<std::optional<std::string>> FarmerRpcClient::get_pool_login_link(bytes32 launcher_id) const {
  Json request(JsonObject{{"launcher_id", Json(launcher_id.to_string())}});
  std::optional<std::string> link;
  try {
    const Json answer = co_await fetch("get_pool_login_link", std::move(request));
    // The answer ends with this block, so the link is put into a variable that outlives it.
    link = answer.at("login_link").as_string();
  } catch (const rpc::RpcCallError&) {
    link.reset();
  }
  co_return link;
}

}  // namespace morv::farmer
