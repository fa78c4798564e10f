// The client side of the plugin protocol: each call is one POST of a JSON
// object to the plugin's base URL and route, its reply read as JSON.

#include <map>
#include <set>

#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/data_layer/service/data_layer.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/util/log_filters.hpp"

namespace morv::data_layer {

namespace {

Json store_request(const bytes32& tree_id) {
  JsonObject o;
  o.append("store_id", Json(tree_id.to_string()));
  return Json(std::move(o));
}

// A missing key, a value that is not a boolean and a reply that is not an object all read as
// false, so callers need no checks of their own.
bool reply_flag(const Json& reply, std::string_view name) {
  const Json* flag = reply.is_object() ? reply.find(name) : nullptr;
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

}  // namespace

// Sends one request and returns the status with the reply. Unless parse_any_status is set, the
// body of an answer other than 200 is not parsed and the Json stays default-constructed, so
// callers that need the reason must look at the status.
async::Task<std::pair<unsigned, Json>> DataLayer::plugin_call(std::string url, std::string route, Json body,
                                                              bool parse_any_status) {
  rpc::WebClientRequest request;
  request.method = "POST";
  // Joined with no separator, so the route has to bring its own leading slash.
  request.url = std::move(url) + route;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  request.max_body = deps_.parameters.plugin_max_reply;
  request.timeout = std::chrono::duration_cast<async::Duration>(deps_.parameters.plugin_timeout);
  const rpc::WebClientResponse answer = co_await rpc::web_request(std::move(request));
  Json reply;
  if (parse_any_status || answer.status == 200) reply = Json::parse(answer.body);
  co_return std::pair{answer.status, std::move(reply)};
}

// Asks the configured uploaders in turn which of them handle this store. One that cannot be
// reached is logged and left out, so a dead plugin does not stop the others.
async::Task<std::vector<std::string>> DataLayer::get_uploaders(bytes32 tree_id) {
  std::vector<std::string> handling;
  for (const std::string& uploader : uploaders_) {
    try {
      auto [status, reply] = co_await plugin_call(uploader, "/handle_upload", store_request(tree_id));
      if (reply_flag(reply, "handle_upload")) handling.push_back(uploader);
    } catch (const std::exception& e) {
      if (async::is_cancellation(std::current_exception())) throw;
      log_.error("get_uploader could not get response {}", e.what());
    }
  }
  co_return handling;
}

// The first plugin to accept wins, so the order of the configured list is the order of preference.
// The result is the plugin's own URL, not the server's; nullopt means that none accepted.
async::Task<std::optional<std::string>> DataLayer::get_downloader(bytes32 tree_id, std::string url) {
  for (const std::string& downloader : downloaders_) {
    try {
      // Built anew for each plugin because the call below consumes it.
      Json request = store_request(tree_id);
      request["url"] = Json(url);
      auto [status, reply] = co_await plugin_call(downloader, "/handle_download", std::move(request));
      if (reply_flag(reply, "handle_download")) co_return downloader;
    } catch (const std::exception& e) {
      if (async::is_cancellation(std::current_exception())) throw;
      log_.error("get_downloader could not get response: {}: {}", exception_type_name(e), e.what());
    }
  }
  co_return std::nullopt;
}

async::Task<PluginStatus> DataLayer::check_plugins() {
  // The set merges a plugin that serves both roles: uploaders A and B with downloaders B and C
  // make three calls, and B's answer is copied into both results.
  std::set<std::string> urls(uploaders_.begin(), uploaders_.end());
  urls.insert(downloaders_.begin(), downloaders_.end());
  std::map<std::string, Json> statuses;
  {
    async::TaskGroup calls;
    for (const std::string& url : urls) calls.spawn(ex_, "plugin_info", record_plugin_status(url, &statuses));
    // The calls write through a pointer to the local map, so they must all end before it is read
    // or destroyed.
    co_await calls.wait_all();
  }
  PluginStatus result;
  for (const std::string& url : uploaders_) result.uploaders[url] = statuses[url];
  for (const std::string& url : downloaders_) result.downloaders[url] = statuses[url];
  co_return result;
}

async::Task<void> DataLayer::record_plugin_status(std::string url, std::map<std::string, Json>* statuses) {
  JsonObject status;
  try {
    auto [code, reply] = co_await plugin_call(url, "/plugin_info", Json(JsonObject{}), false);
    status.append("status", Json(code));
    if (code == 200) status.append("response", std::move(reply));
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    // Drops anything appended before the failure, so that an entry holds either a status or an
    // error.
    status = JsonObject{};
    status.append("error", Json(std::string("ClientError: ") + e.what()));
  }
  (*statuses)[url] = Json(std::move(status));
}

}  // namespace morv::data_layer
