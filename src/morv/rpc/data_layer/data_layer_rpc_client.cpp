/*
 * Builds one JSON request per call and posts it with the inherited `fetch`, handing the reply back
 * unparsed. Store requests start from `with_id` and gain further members from there. Optional
 * arguments travel in two ways: an unset fee is sent as null, while an unset root hash, id list or
 * flag is left out; the server's `member` treats both as absent. Parameters are taken by value so
 * that they live in the coroutine frame until the request is built, even if the caller's own
 * objects are gone.
 */
#include "morv/rpc/data_layer/data_layer_rpc_client.hpp"

namespace morv::data_layer {

namespace {

// A request with the store id under "id".
Json with_id(const bytes32& store_id) {
  JsonObject o;
  o.append("id", Json(store_id.to_string()));
  return Json(std::move(o));
}

// Null rather than 0 for an unset fee: null lets the server use its configured fee, while 0 would
// override it.
Json optional_fee(std::optional<std::uint64_t> fee) { return fee ? Json(*fee) : Json(); }

Json texts(const std::vector<std::string>& items) {
  JsonArray out(items.begin(), items.end());
  return Json(std::move(out));
}

}  // namespace

async::Task<Json> DataLayerRpcClient::create_data_store(std::optional<std::uint64_t> fee) const {
  JsonObject o;
  o.append("fee", optional_fee(fee));
  Json reply = co_await fetch("create_data_store", Json(std::move(o)));
  co_return reply;
}

// The key is sent as hex text, and the server decodes it back to bytes. Without `root_hash` the
// member is omitted and the choice of root is left to the service.
async::Task<Json> DataLayerRpcClient::get_value(bytes32 store_id, Bytes key, std::optional<bytes32> root_hash) const {
  Json request = with_id(store_id);
  request["key"] = Json(to_hex(key));
  if (root_hash) request["root_hash"] = Json(root_hash->to_string());
  Json reply = co_await fetch("get_value", std::move(request));
  co_return reply;
}

// Posts to the "batch_update" route; the method and the route have different names. The changelist
// is not checked here, so a malformed entry shows up only as a failed call.
async::Task<Json> DataLayerRpcClient::update_data_store(bytes32 store_id, Json changelist,
                                                        std::optional<std::uint64_t> fee) const {
  Json request = with_id(store_id);
  request["changelist"] = std::move(changelist);
  request["fee"] = optional_fee(fee);
  Json reply = co_await fetch("batch_update", std::move(request));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::get_keys_values(bytes32 store_id, std::optional<bytes32> root_hash) const {
  Json request = with_id(store_id);
  if (root_hash) request["root_hash"] = Json(root_hash->to_string());
  Json reply = co_await fetch("get_keys_values", std::move(request));
  co_return reply;
}

// Naming a nonzero root that yields no keys makes the server fail the call, while leaving the root
// out gives an empty list. `get_keys_values` behaves the same way.
async::Task<Json> DataLayerRpcClient::get_keys(bytes32 store_id, std::optional<bytes32> root_hash) const {
  Json request = with_id(store_id);
  if (root_hash) request["root_hash"] = Json(root_hash->to_string());
  Json reply = co_await fetch("get_keys", std::move(request));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::get_ancestors(bytes32 store_id, bytes32 hash) const {
  Json request = with_id(store_id);
  request["hash"] = Json(hash.to_string());
  Json reply = co_await fetch("get_ancestors", std::move(request));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::get_root(bytes32 store_id) const {
  Json reply = co_await fetch("get_root", with_id(store_id));
  co_return reply;
}

// The "hash" in the reply may be null when there is no local root, where `get_root` would fail
// instead.
async::Task<Json> DataLayerRpcClient::get_local_root(bytes32 store_id) const {
  Json reply = co_await fetch("get_local_root", with_id(store_id));
  co_return reply;
}

// The reply leaves out stores without a root record, so match entries by "id". Those ids carry
// "0x" while the ones sent here do not, so the prefix must be allowed for when comparing text.
async::Task<Json> DataLayerRpcClient::get_roots(std::vector<bytes32> store_ids) const {
  JsonArray ids;
  for (const auto& id : store_ids) ids.emplace_back(id.to_string());
  JsonObject o;
  o.append("ids", Json(std::move(ids)));
  Json reply = co_await fetch("get_roots", Json(std::move(o)));
  co_return reply;
}

// "urls" is always sent, even when empty; the server reads an empty array the same as an absent
// one.
async::Task<Json> DataLayerRpcClient::subscribe(bytes32 store_id, std::vector<std::string> urls) const {
  Json request = with_id(store_id);
  request["urls"] = texts(urls);
  Json reply = co_await fetch("subscribe", std::move(request));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::remove_subscriptions(bytes32 store_id, std::vector<std::string> urls) const {
  Json request = with_id(store_id);
  request["urls"] = texts(urls);
  Json reply = co_await fetch("remove_subscriptions", std::move(request));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::unsubscribe(bytes32 store_id) const {
  Json reply = co_await fetch("unsubscribe", with_id(store_id));
  co_return reply;
}

// nullopt and an empty vector differ: nullopt omits "ids" and the server takes all subscribed
// stores, while an empty vector sends an empty array and no store is processed.
async::Task<Json> DataLayerRpcClient::add_missing_files(std::optional<std::vector<bytes32>> store_ids,
                                                        std::optional<bool> overwrite,
                                                        std::optional<std::string> foldername) const {
  JsonObject o;
  if (store_ids) {
    JsonArray ids;
    for (const auto& id : *store_ids) ids.emplace_back(id.to_string());
    o.append("ids", Json(std::move(ids)));
  }
  if (overwrite) o.append("overwrite", Json(*overwrite));
  if (foldername) o.append("foldername", Json(*foldername));
  Json reply = co_await fetch("add_missing_files", Json(std::move(o)));
  co_return reply;
}

// The hashes keep their roles as "hash_1" and "hash_2"; both are required by the server.
async::Task<Json> DataLayerRpcClient::get_kv_diff(bytes32 store_id, bytes32 hash_1, bytes32 hash_2) const {
  Json request = with_id(store_id);
  request["hash_1"] = Json(hash_1.to_string());
  request["hash_2"] = Json(hash_2.to_string());
  Json reply = co_await fetch("get_kv_diff", std::move(request));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::get_root_history(bytes32 store_id) const {
  Json reply = co_await fetch("get_root_history", with_id(store_id));
  co_return reply;
}

// `amount` is mandatory and sent as a number, whereas the fee may be left to the server.
async::Task<Json> DataLayerRpcClient::add_mirror(bytes32 store_id, std::vector<std::string> urls,
                                                 std::uint64_t amount, std::optional<std::uint64_t> fee) const {
  Json request = with_id(store_id);
  request["urls"] = texts(urls);
  request["amount"] = Json(amount);
  request["fee"] = optional_fee(fee);
  Json reply = co_await fetch("add_mirror", std::move(request));
  co_return reply;
}

// Starts from an empty object instead of `with_id`, because the route is keyed by "coin_id" and
// reads no store id.
async::Task<Json> DataLayerRpcClient::delete_mirror(bytes32 coin_id, std::optional<std::uint64_t> fee) const {
  JsonObject o;
  o.append("coin_id", Json(coin_id.to_string()));
  o.append("fee", optional_fee(fee));
  Json reply = co_await fetch("delete_mirror", Json(std::move(o)));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::get_mirrors(bytes32 store_id) const {
  Json reply = co_await fetch("get_mirrors", with_id(store_id));
  co_return reply;
}

// Posts to the route named "subscriptions". The server ignores the body, so an empty object is
// enough, as it is for `get_owned_stores` and `check_plugins`.
async::Task<Json> DataLayerRpcClient::get_subscriptions() const {
  Json reply = co_await fetch("subscriptions", Json(JsonObject()));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::get_owned_stores() const {
  Json reply = co_await fetch("get_owned_stores", Json(JsonObject()));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::get_sync_status(bytes32 store_id) const {
  Json reply = co_await fetch("get_sync_status", with_id(store_id));
  co_return reply;
}

async::Task<Json> DataLayerRpcClient::check_plugins() const {
  Json reply = co_await fetch("check_plugins", Json(JsonObject()));
  co_return reply;
}

}  // namespace morv::data_layer
