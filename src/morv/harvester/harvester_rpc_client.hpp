#pragma once
// The harvester's typed RPC client: one method per route of
// HarvesterRpcApi. Route failures throw rpc::RpcCallError, transport
// failures std::runtime_error. Loop-only.

#include <string>
#include <vector>

#include "morv/rpc/rpc_client.hpp"

namespace morv::harvester {

class HarvesterRpcClient : public rpc::RpcClient {
 public:
  using rpc::RpcClient::RpcClient;
  explicit HarvesterRpcClient(rpc::RpcClient base) : rpc::RpcClient(std::move(base)) {}

  async::Task<Json> get_plots() const;
  async::Task<void> refresh_plots() const;
  async::Task<bool> delete_plot(std::string filename) const;
  async::Task<bool> add_plot_directory(std::string dirname) const;
  async::Task<std::vector<std::string>> get_plot_directories() const;
  async::Task<bool> remove_plot_directory(std::string dirname) const;
  async::Task<Json> get_harvester_config() const;
  // Sends `config` (any of get_harvester_config's keys) as it is.
  async::Task<bool> update_harvester_config(Json config) const;
};

}  // namespace morv::harvester
