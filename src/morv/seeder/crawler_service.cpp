/*
 * Answers RPC queries from the crawler's in-memory maps and puts together the objects that make up
 * a crawler service. The factory creates one Crawler and shares it between the peer API, the RPC
 * API and the service. The RPC handlers hold no data of their own: they compute each answer from
 * the crawler when called, and state_changed() reuses the peer-count answer as the payload it
 * pushes.
 */
#include "morv/seeder/crawler_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morv/rpc/ws_rpc_message.hpp"
#include "morv/server/network.hpp"
#include "morv/util/config.hpp"
#include "morv/util/json.hpp"

namespace morv::seeder {

using async::Task;

namespace {

// A non-negative integer field, or `fallback` when absent.
std::int64_t non_negative(const Json& request, std::string_view key, std::int64_t fallback) {
  // A request that is not an object, a missing key and an explicit null all give the fallback.
  const Json* v = request.is_object() ? request.find(key) : nullptr;
  if (!v || v->is_null()) return fallback;
  // A failed conversion and a negative number both fall through to the one error below.
  try {
    const auto n = v->as_int<int64>().value();
    if (n >= 0) return n;
  } catch (const std::exception&) {
  }
  throw rpc::RpcError(fmt::format("{} must be a non-negative integer", key));
}

}  // namespace

// Counts IPv6 hosts and takes IPv4 as the remainder, so the two always add up to the total.
// Unparsable host text therefore lands under IPv4.
Json CrawlerRpcApi::get_peer_counts() const {
  std::size_t v6 = 0;
  for (const auto& [host, ts] : crawler_->best_timestamp_per_peer()) {
    auto a = IPAddress::parse(host);
    if (a && a->is_v6()) ++v6;
  }
  const std::size_t total = crawler_->best_timestamp_per_peer().size();
  JsonObject versions;
  for (const auto& [version, count] : crawler_->versions()) versions[version] = Json(count);
  // The store is absent until the crawl has opened its database; until then the count is 0.
  const std::size_t reliable = crawler_->crawl_store() ? crawler_->crawl_store()->get_reliable_peers() : 0;
  JsonObject counts;
  counts["total_last_5_days"] = Json(total);
  counts["reliable_nodes"] = Json(reliable);
  counts["ipv4_last_5_days"] = Json(total - v6);
  counts["ipv6_last_5_days"] = Json(v6);
  counts["versions"] = Json(std::move(versions));
  JsonObject out;
  out["peer_counts"] = Json(std::move(counts));
  return Json(std::move(out));
}

// Filters the gossiped hosts by time, then returns one page of them with the size of the whole
// result.
Json CrawlerRpcApi::get_ips_after_timestamp(const Json& request) const {
  const Json* after_field = request.is_object() ? request.find("after") : nullptr;
  std::optional<std::int64_t> after;
  // Only a JSON number will do; a timestamp sent as a string leaves `after` empty and is refused
  // below.
  if (after_field && after_field->is_number()) {
    try {
      after = after_field->as_int<int64>().value();
    } catch (const std::exception&) {
    }
  }
  if (!after) throw rpc::RpcError("`after` is required and must be a unix timestamp");
  const std::int64_t offset = non_negative(request, "offset", 0);
  const std::int64_t limit = non_negative(request, "limit", 10000);
  std::vector<std::string> hosts;
  for (const auto& [host, ts] : crawler_->best_timestamp_per_peer()) {
    // Strictly newer: `after` = 100 leaves out a host stamped 100. A negative value matches every
    // host and is tested first, since the cast would turn it into a huge number.
    if (*after < 0 || ts > static_cast<std::uint64_t>(*after)) hosts.push_back(host);
  }
  std::sort(hosts.begin(), hosts.end());
  JsonArray ips;
  // With 25 hosts, offset 20 and limit 10 yield the last 5. An offset past the end yields an empty
  // list, not an error.
  for (std::size_t i = static_cast<std::size_t>(offset); i < hosts.size() && ips.size() < static_cast<std::size_t>(limit);
       ++i) {
    ips.emplace_back(hosts[i]);
  }
  JsonObject out;
  out["ips"] = Json(std::move(ips));
  // All matches, not just this page, so a caller can tell when to stop.
  out["total"] = Json(hosts.size());
  return Json(std::move(out));
}

// The handlers capture this object, so it must outlive the returned table.
rpc::RouteTable CrawlerRpcApi::get_routes() {
  rpc::RouteTable routes;
  routes["/get_peer_counts"] = [this](Json) -> Task<Json> { co_return get_peer_counts(); };
  routes["/get_ips_after_timestamp"] = [this](Json request) -> Task<Json> {
    co_return get_ips_after_timestamp(request);
  };
  return routes;
}

// Any change other than these two yields no message.
Task<std::vector<Json>> CrawlerRpcApi::state_changed(std::string change, Json data) {
  std::vector<Json> out;
  if (change == "crawl_batch_completed" || change == "loaded_initial_peers") {
    if (data.is_null()) data = get_peer_counts();
    out.push_back(rpc::create_payload_dict(change, std::move(data), "morv_crawler", "metrics"));
  }
  co_return out;
}

std::unique_ptr<CrawlerService> create_full_node_crawler_service(async::Executor ex, const std::filesystem::path& root,
                                                                 const YAML::Node& config, bool connect_to_daemon,
                                                                 CrawlerOptions options) {
  const YAML::Node section = config["seeder"];
  // Used twice: it makes the crawler wait for a state callback and decides below whether an RPC
  // API is set up. The two must agree, or the crawl would wait for a callback that nobody
  // attaches.
  const bool rpc = config_get<bool>(section, "start_rpc_server", true);
  auto out = std::make_unique<CrawlerService>();
  out->node = std::make_shared<Crawler>(ex, root, section, rpc, options);
  out->api = std::make_shared<CrawlerAPI>(out->node);
  server::ServiceOptions o;
  o.root = root;
  o.service_name = "full_node";
  o.network_id = config_require<std::string>(section, "selected_network");
  o.config = config;
  o.node_type = NodeType::FULL_NODE;
  o.peer_api = out->api;
  o.api_table = &CrawlerAPI::table();
  o.advertised_port = config_require<std::uint16_t>(section, "port");
  o.connect_to_daemon = connect_to_daemon;
  if (rpc) {
    o.rpc_api = std::make_shared<CrawlerRpcApi>(out->node);
    o.rpc_port = config_get<std::uint16_t>(section, "rpc_port", 8561);
  }
  out->service = std::make_unique<server::Service>(ex, out->node, std::move(o));
  return out;
}

}  // namespace morv::seeder
