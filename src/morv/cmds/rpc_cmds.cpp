/*
 * Sends single JSON requests to a service and prints what comes back. call_endpoint does the work
 * for the commands: it reads the configuration, picks the port, makes a client and drives one
 * request to its end on a private event loop. Failures travel as exceptions up to the commands,
 * which turn them into output: rpc_endpoints and rpc_call print the message and return 1, while
 * rpc_status counts a failure as an inactive service.
 */
#include "morv/cmds/rpc_cmds.hpp"

#include <array>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "morv/rpc/rpc_client.hpp"
#include "morv/util/config.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 7> kServices = {"crawler", "farmer",  "full_node", "harvester",
                                                      "timelord", "wallet", "data_layer"};

// The service name doubles as the section name, except for the crawler, whose settings sit under
// `seeder`. A `seeder.crawler` that is present but not a map is passed over in favour of `seeder`
// itself.
std::uint16_t service_port(std::string_view service, const YAML::Node& config) {
  if (service == "crawler") {
    const YAML::Node seeder = config["seeder"];
    if (seeder["crawler"] && seeder["crawler"].IsMap()) return config_require<std::uint16_t>(seeder["crawler"], "rpc_port");
    return config_require<std::uint16_t>(seeder, "rpc_port");
  }
  return config_require<std::uint16_t>(config[std::string(service)], "rpc_port");
}

Json run_fetch(const rpc::RpcClient& client, const std::string& route, const Json& request) {
  boost::asio::io_context io{1};
  std::exception_ptr failure;
  Json answer;
  boost::asio::co_spawn(io, client.fetch(route, request), [&](std::exception_ptr e, Json v) {
    failure = e;
    answer = std::move(v);
  });
  // Returns when no work is left, so the handler has run before the locals it fills are read. The
  // failure is rethrown here, outside the handler, to reach call_endpoint's catch clauses.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return answer;
}

}  // namespace

std::span<const std::string_view> rpc_services() { return kServices; }

Json call_endpoint(std::string_view service, const std::string& endpoint, const Json& request, const fs::path& root) {
  const YAML::Node config = load_config(root, kConfigFileName, std::nullopt, true, service == "data_layer");
  std::optional<rpc::RpcClient> client;
  try {
    // The port lookup sits inside this try, so a port that cannot be read is also reported as a
    // client that could not be created; errors of load_config above are not wrapped.
    client.emplace(rpc::RpcClient::create(root, config, service_port(service, config)));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Failed to create RPC client {}: {}", service, e.what()));
  }
  try {
    return run_fetch(*client, endpoint, request);
  } catch (const rpc::HttpStatusError& e) {
    // A 404 is taken to mean that the service lacks the route. Other statuses, such as 500, leave
    // unchanged: an exception thrown from one handler is not caught by the next one.
    if (e.status() == 404) throw std::runtime_error(fmt::format("Invalid endpoint for {}: {}", service, endpoint));
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Request failed: {}", e.what()));
  }
}

int rpc_endpoints(std::string_view service, const fs::path& root, Console& console) {
  try {
    const Json answer = call_endpoint(service, "get_routes", JsonObject{}, root);
    for (const Json& route : answer.at("routes").as_array()) {
      std::string_view text = route.as_string();
      if (text.starts_with("/")) text.remove_prefix(1);
      console.out << text << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    console.out << e.what() << "\n";
    return 1;
  }
}

int rpc_status(const fs::path& root, Console& console) {
  console.out << fmt::format("{:<12} | {:<9}\n", "SERVICE", "STATUS");
  console.out << fmt::format("{:<12} | {:<9}\n", "------------", "---------");
  for (std::string_view service : kServices) {
    bool active = false;
    try {
      const Json answer = call_endpoint(service, "get_routes", JsonObject{}, root);
      const Json* ok = answer.find("success");
      // Anything but a boolean true under `success` counts as inactive, a missing key included.
      active = ok != nullptr && ok->is_bool() && ok->as_bool();
    } catch (const std::exception&) {
    }
    console.out << fmt::format("{:<12} | {:<9}\n", service, active ? "ACTIVE" : "INACTIVE");
  }
  return 0;
}

int rpc_call(std::string_view service, std::string endpoint, const std::optional<std::string>& request,
             const std::optional<fs::path>& json_file, const fs::path& root, Console& console) {
  try {
    if (request && json_file)
      throw std::runtime_error(
          "Can only use one request source: REQUEST argument OR -j/--json-file option. See the help with -h");
    Json body = JsonObject{};
    if (json_file) {
      std::ifstream in(*json_file);
      std::stringstream text;
      text << in.rdbuf();
      try {
        // A failed open leaves `in` in a failed state without end of file. As this throws inside
        // the try, the user sees "Invalid JSON file: cannot read x.json".
        if (!in && !in.eof()) throw std::runtime_error("cannot read " + json_file->string());
        body = Json::parse(text.str());
      } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Invalid JSON file: {}", e.what()));
      }
    } else if (request) {
      try {
        body = Json::parse(*request);
      } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Invalid REQUEST JSON: {}", e.what()));
      }
    }
    // One leading slash is dropped, so /get_routes and get_routes reach the same route.
    if (endpoint.starts_with("/")) endpoint.erase(0, 1);
    const Json answer = call_endpoint(service, endpoint, body, root);
    console.out << answer.dump(JsonWriteOptions{.indent = 4, .sort_keys = true}) << "\n";
    return 0;
  } catch (const std::exception& e) {
    console.err << e.what() << "\n";
    return 1;
  }
}

}  // namespace morv::cmds
