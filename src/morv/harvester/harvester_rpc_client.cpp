/*
 * Wraps the harvester's RPC routes as coroutines that build a request object, await fetch with the
 * route's name and reduce the answer to what the caller needs. Listings and settings come back as
 * JSON, directories as strings, and the modifying calls as a success flag. The route names and
 * keys here must match those the server side registers and reads.
 */
#include "morv/harvester/harvester_rpc_client.hpp"

namespace morv::harvester {

namespace {

// Strict on purpose of the result: a missing "success", or one that is not a boolean such as 1,
// counts as false.
bool success_of(const Json& answer) {
  const Json* success = answer.find("success");
  return success != nullptr && success->is_bool() && success->as_bool();
}

// Builds a request with a single string member, such as {"dirname": "/plots"}.
Json with(const char* key, std::string value) { return Json(JsonObject{{key, Json(std::move(value))}}); }

}  // namespace

async::Task<Json> HarvesterRpcClient::get_plots() const {
  Json request(JsonObject{});
  auto answer = co_await fetch("get_plots", std::move(request));
  co_return answer;
}

async::Task<void> HarvesterRpcClient::refresh_plots() const {
  Json request(JsonObject{});
  // The answer is dropped, so a caller learns of a failure only through an exception.
  co_await fetch("refresh_plots", std::move(request));
}

async::Task<bool> HarvesterRpcClient::delete_plot(std::string filename) const {
  Json request = with("filename", std::move(filename));
  const Json answer = co_await fetch("delete_plot", std::move(request));
  co_return success_of(answer);
}

async::Task<bool> HarvesterRpcClient::add_plot_directory(std::string dirname) const {
  Json request = with("dirname", std::move(dirname));
  const Json answer = co_await fetch("add_plot_directory", std::move(request));
  co_return success_of(answer);
}

async::Task<std::vector<std::string>> HarvesterRpcClient::get_plot_directories() const {
  Json request(JsonObject{});
  const Json answer = co_await fetch("get_plot_directories", std::move(request));
  std::vector<std::string> out;
  for (const Json& d : answer.at("directories").as_array()) out.push_back(d.as_string());
  co_return out;
}

async::Task<bool> HarvesterRpcClient::remove_plot_directory(std::string dirname) const {
  Json request = with("dirname", std::move(dirname));
  const Json answer = co_await fetch("remove_plot_directory", std::move(request));
  co_return success_of(answer);
}

async::Task<Json> HarvesterRpcClient::get_harvester_config() const {
  Json request(JsonObject{});
  auto answer = co_await fetch("get_harvester_config", std::move(request));
  co_return answer;
}

async::Task<bool> HarvesterRpcClient::update_harvester_config(Json config) const {
  // The config is not checked here; the route itself refuses values it cannot convert and
  // intervals that are too short.
  const Json answer = co_await fetch("update_harvester_config", std::move(config));
  co_return success_of(answer);
}

}  // namespace morv::harvester
