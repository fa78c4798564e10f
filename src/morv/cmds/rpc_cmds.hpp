#pragma once
// The `rpc` group: any route of any service, with the root's certificates.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morv/cmds/console.hpp"
#include "morv/util/json.hpp"

namespace morv::cmds {

// The services of the group, in the order `status` lists them.
std::span<const std::string_view> rpc_services();

// POSTs `request` to the service's route. The port is `rpc_port` of the
// service's section (the crawler's: `seeder.crawler.rpc_port`, else
// `seeder.rpc_port`). Throws std::runtime_error "Invalid endpoint for
// {service}: {endpoint}" for a route the service lacks, "Request failed:
// {error}" for any other failure, and "Failed to create RPC client
// {service}: {error}" when the client cannot be made.
Json call_endpoint(std::string_view service, const std::string& endpoint, const Json& request,
                   const std::filesystem::path& root);

// `rpc endpoints SERVICE`: 1 when the routes could not be read.
int rpc_endpoints(std::string_view service, const std::filesystem::path& root, Console& console);
// `rpc status`
int rpc_status(const std::filesystem::path& root, Console& console);
// `rpc SERVICE ENDPOINT [REQUEST] [-j FILE]`: the answer as JSON indented by
// 4 with sorted keys; every failure to standard error with status 1.
int rpc_call(std::string_view service, std::string endpoint, const std::optional<std::string>& request,
             const std::optional<std::filesystem::path>& json_file, const std::filesystem::path& root,
             Console& console);

}  // namespace morv::cmds
