#pragma once
// The crawler's RPC routes and service assembly. Loop-only.

#include <filesystem>
#include <memory>

#include <yaml-cpp/yaml.h>

#include "morv/rpc/rpc_api.hpp"
#include "morv/seeder/crawler.hpp"
#include "morv/server/service.hpp"

namespace morv::seeder {

// "morv_crawler": /get_peer_counts and /get_ips_after_timestamp over the
// crawler's view; pushes its two state changes to "metrics".
class CrawlerRpcApi final : public rpc::RpcApi {
 public:
  explicit CrawlerRpcApi(std::shared_ptr<Crawler> crawler) : crawler_(std::move(crawler)) {}
  std::string service_name() const override { return "morv_crawler"; }
  rpc::RouteTable get_routes() override;
  async::Task<std::vector<Json>> state_changed(std::string change, Json data) override;

  Json get_peer_counts() const;
  // Throws rpc::RpcError for a missing `after` or a bad offset or limit.
  Json get_ips_after_timestamp(const Json& request) const;

 private:
  std::shared_ptr<Crawler> crawler_;
};

struct CrawlerService {
  std::shared_ptr<Crawler> node;
  std::shared_ptr<CrawlerAPI> api;
  std::unique_ptr<server::Service> service;
};

// From the `seeder` section: a listening service named "full_node" of node
// type FULL_NODE (the full node's certificates and run lock), with the
// crawler RPC on `rpc_port` unless `start_rpc_server` is false.
std::unique_ptr<CrawlerService> create_full_node_crawler_service(async::Executor ex, const std::filesystem::path& root,
                                                                 const YAML::Node& config,
                                                                 bool connect_to_daemon = true,
                                                                 CrawlerOptions options = {});

}  // namespace morv::seeder
