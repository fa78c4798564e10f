/*
 * Serves the harvester's RPC routes by checking the JSON request, awaiting the matching Harvester
 * operation and shaping its result as JSON. A route that only acts answers with an empty object,
 * and failures leave as exceptions. State changes take a separate path: a change name is mapped to
 * the payloads to push, and a plot change reuses the listing route so that pushed and requested
 * listings have the same form.
 */
#include "morv/harvester/harvester_rpc_api.hpp"

#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/util/errors.hpp"

namespace morv::harvester {

namespace {

// A required member's value; a missing one fails the route with its name.
const Json& required(const Json& request, std::string_view key) {
  // A request that is not an object is treated like one that lacks the key, so both fail with an
  // RpcError whose whole text is the key, for example "filename".
  const Json* value = request.is_object() ? request.find(key) : nullptr;
  if (value == nullptr) throw rpc::RpcError(std::string(key));
  return *value;
}

// Takes JSON booleans and numbers: 0 gives false, 1 or 2 gives true. Anything else throws,
// including the string "true".
bool to_flag(const Json& value) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_number()) return value.as_int<int64>().value() != 0;
  throw ValueError("expected a boolean, got " + value.dump());
}

// Accepts numbers and numeric strings, so 300 and "300" both give 300. A string that does not
// start with a number makes std::stoll throw std::invalid_argument, and one beyond 64 bits
// std::out_of_range.
std::int64_t to_whole(const Json& value) {
  if (value.is_string()) return std::stoll(value.as_string());
  return value.as_int<int64>().value();
}

Json plot_listing_json(const PlotListing& listing) {
  JsonArray plots;
  for (const Plot& plot : listing.plots) plots.push_back(record_to_json_dict(plot));
  // The names differ on purpose of the wire format: no_key_filenames goes out as
  // "not_found_filenames", so renaming the field must not rename the key.
  return Json(JsonObject{{"plots", Json(std::move(plots))},
                         {"failed_to_open_filenames", recurse_jsonify(listing.failed_to_open_filenames)},
                         {"not_found_filenames", recurse_jsonify(listing.no_key_filenames)}});
}

}  // namespace

rpc::RouteTable HarvesterRpcApi::get_routes() {
  // Wraps a private member handler as a plain callable. The result captures this, so the returned
  // table must not be used after this object is gone.
  const auto route = [this](async::Task<Json> (HarvesterRpcApi::*handler)(Json)) -> rpc::RpcHandler {
    return [this, handler](Json request) { return (this->*handler)(std::move(request)); };
  };
  return {
      {"/get_plots", route(&HarvesterRpcApi::get_plots)},
      {"/refresh_plots", route(&HarvesterRpcApi::refresh_plots)},
      {"/delete_plot", route(&HarvesterRpcApi::delete_plot)},
      {"/add_plot_directory", route(&HarvesterRpcApi::add_plot_directory)},
      {"/get_plot_directories", route(&HarvesterRpcApi::get_plot_directories)},
      {"/remove_plot_directory", route(&HarvesterRpcApi::remove_plot_directory)},
      {"/get_harvester_config", route(&HarvesterRpcApi::get_harvester_config)},
      {"/update_harvester_config", route(&HarvesterRpcApi::update_harvester_config)},
  };
}

// Turns one change into zero or more payloads, one for each destination. For "plots" the passed
// data is ignored and a fresh listing is fetched; the other known changes forward data as it came.
// An unknown change gives an empty vector, so nothing is pushed for it.
async::Task<std::vector<Json>> HarvesterRpcApi::state_changed(std::string change, Json data) {
  std::vector<Json> out;
  if (change == "plots") {
    Json request(JsonObject{});
    const Json answer = co_await get_plots(std::move(request));
    out.push_back(rpc::create_payload_dict("get_plots", answer, service_name(), "wallet_ui"));
  } else if (change == "farming_info") {
    out.push_back(rpc::create_payload_dict("farming_info", data, service_name(), "metrics"));
    out.push_back(rpc::create_payload_dict("farming_info", data, service_name(), "wallet_ui"));
  } else if (change == "add_connection" || change == "close_connection") {
    out.push_back(rpc::create_payload_dict(change, data, service_name(), "metrics"));
  }
  co_return out;
}

async::Task<Json> HarvesterRpcApi::get_plots(Json) {
  const PlotListing listing = co_await harvester_->get_plots();
  co_return plot_listing_json(listing);
}

async::Task<Json> HarvesterRpcApi::refresh_plots(Json) {
  harvester_->trigger_refresh();
  co_return Json(JsonObject{});
}

async::Task<Json> HarvesterRpcApi::delete_plot(Json request) {
  const std::string filename = required(request, "filename").as_string();
  bool refused = false;
  try {
    // The path is a copy because it is moved into the call, while filename is still needed for the
    // error text below.
    std::string path = filename;
    co_await harvester_->delete_plot(std::move(path));
  } catch (const ValueError&) {
    // Only a ValueError, the node's refusal of a path, becomes the RPC error below; other
    // exceptions pass through unchanged.
    refused = true;
  }
  if (refused) throw rpc::RpcError("Not able to delete file " + filename);
  co_return Json(JsonObject{});
}

async::Task<Json> HarvesterRpcApi::add_plot_directory(Json request) {
  std::string dirname = required(request, "dirname").as_string();
  co_await harvester_->add_plot_directory(std::move(dirname));
  co_return Json(JsonObject{});
}

async::Task<Json> HarvesterRpcApi::get_plot_directories(Json) {
  const std::vector<std::string> directories = co_await harvester_->get_plot_directories();
  co_return Json(JsonObject{{"directories", recurse_jsonify(directories)}});
}

async::Task<Json> HarvesterRpcApi::remove_plot_directory(Json request) {
  std::string dirname = required(request, "dirname").as_string();
  co_await harvester_->remove_plot_directory(std::move(dirname));
  co_return Json(JsonObject{});
}

async::Task<Json> HarvesterRpcApi::get_harvester_config(Json) {
  const plotting::HarvesterConfig config = co_await harvester_->get_harvester_config();
  JsonObject out;
  const auto put = [&out](const char* key, const auto& value) {
    // A setting without a value is left out of the answer, not sent as null.
    if (value) out.set(key, Json(*value));
  };
  put("use_gpu_harvesting", config.use_gpu_harvesting);
  put("gpu_index", config.gpu_index);
  put("enforce_gpu_index", config.enforce_gpu_index);
  put("disable_cpu_affinity", config.disable_cpu_affinity);
  put("parallel_decompressers_count", config.parallel_decompressers_count);
  put("decompresser_thread_count", config.decompresser_thread_count);
  put("recursive_plot_scan", config.recursive_plot_scan);
  // With no refresh parameter in the configuration the default-constructed one supplies the
  // interval, so this key is present in the answer even when others are missing.
  const plotting::PlotsRefreshParameter parameter = config.plots_refresh_parameter.value_or(plotting::PlotsRefreshParameter{});
  out.set("refresh_parameter_interval_seconds", Json(parameter.interval_seconds.value()));
  co_return Json(std::move(out));
}

async::Task<Json> HarvesterRpcApi::update_harvester_config(Json request) {
  // Fields stay empty unless their key is in the request, which is how the node tells "leave as it
  // is" from a given false or 0. All values are converted before the node is called, so a bad one
  // throws with nothing written.
  plotting::HarvesterConfig changes;
  std::optional<std::uint32_t> interval;
  if (request.is_object()) {
    const auto flag = [&request](const char* key, std::optional<bool>& into) {
      if (const Json* v = request.find(key)) into = to_flag(*v);
    };
    const auto whole = [&request](const char* key, std::optional<std::int64_t>& into) {
      if (const Json* v = request.find(key)) into = to_whole(*v);
    };
    flag("use_gpu_harvesting", changes.use_gpu_harvesting);
    whole("gpu_index", changes.gpu_index);
    flag("enforce_gpu_index", changes.enforce_gpu_index);
    flag("disable_cpu_affinity", changes.disable_cpu_affinity);
    whole("parallel_decompressers_count", changes.parallel_decompressers_count);
    whole("decompresser_thread_count", changes.decompresser_thread_count);
    flag("recursive_plot_scan", changes.recursive_plot_scan);
    if (const Json* v = request.find("refresh_parameter_interval_seconds")) {
      const std::int64_t seconds = to_whole(*v);
      // The check is made on the signed 64-bit value, before narrowing: -1 and 2 are refused, 3 is
      // accepted. Narrowing first would lose the sign that marks -1 as too short.
      if (seconds < kMinRefreshIntervalSeconds)
        throw rpc::RpcError("Plot refresh interval seconds(" + std::to_string(seconds) + ") is too short");
      interval = uint32(seconds).value();
    }
  }
  // A request that is not an object, or has none of the known keys, still reaches this call, with
  // no changes in it.
  co_await harvester_->update_harvester_config(std::move(changes), interval);
  co_return Json(JsonObject{});
}

}  // namespace morv::harvester
