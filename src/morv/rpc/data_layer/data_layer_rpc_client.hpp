#pragma once
// DataLayerRpcClient: the typed client of the data layer's route table.
// Each method posts one route and returns the reply object as it came; ids,
// keys and hashes go out as hex without "0x". A reply with `success` false
// fails with rpc::RpcCallError carrying the reply.
//
// Loop-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morv/rpc/rpc_client.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::data_layer {

class DataLayerRpcClient : public rpc::RpcClient {
 public:
  using rpc::RpcClient::RpcClient;
  explicit DataLayerRpcClient(rpc::RpcClient base) : rpc::RpcClient(std::move(base)) {}

  async::Task<Json> create_data_store(std::optional<std::uint64_t> fee) const;
  async::Task<Json> get_value(bytes32 store_id, Bytes key, std::optional<bytes32> root_hash) const;
  // `changelist` as given: objects with "action", "key" and "value" in hex.
  async::Task<Json> update_data_store(bytes32 store_id, Json changelist, std::optional<std::uint64_t> fee) const;
  async::Task<Json> get_keys_values(bytes32 store_id, std::optional<bytes32> root_hash) const;
  async::Task<Json> get_keys(bytes32 store_id, std::optional<bytes32> root_hash) const;
  async::Task<Json> get_ancestors(bytes32 store_id, bytes32 hash) const;
  async::Task<Json> get_root(bytes32 store_id) const;
  async::Task<Json> get_local_root(bytes32 store_id) const;
  async::Task<Json> get_roots(std::vector<bytes32> store_ids) const;
  async::Task<Json> subscribe(bytes32 store_id, std::vector<std::string> urls) const;
  async::Task<Json> remove_subscriptions(bytes32 store_id, std::vector<std::string> urls) const;
  async::Task<Json> unsubscribe(bytes32 store_id) const;
  async::Task<Json> add_missing_files(std::optional<std::vector<bytes32>> store_ids, std::optional<bool> overwrite,
                                      std::optional<std::string> foldername) const;
  async::Task<Json> get_kv_diff(bytes32 store_id, bytes32 hash_1, bytes32 hash_2) const;
  async::Task<Json> get_root_history(bytes32 store_id) const;
  async::Task<Json> add_mirror(bytes32 store_id, std::vector<std::string> urls, std::uint64_t amount,
                               std::optional<std::uint64_t> fee) const;
  async::Task<Json> delete_mirror(bytes32 coin_id, std::optional<std::uint64_t> fee) const;
  async::Task<Json> get_mirrors(bytes32 store_id) const;
  async::Task<Json> get_subscriptions() const;
  async::Task<Json> get_owned_stores() const;
  async::Task<Json> get_sync_status(bytes32 store_id) const;
  async::Task<Json> check_plugins() const;
};

}  // namespace morv::data_layer
