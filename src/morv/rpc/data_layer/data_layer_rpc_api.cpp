/*
 * Turns JSON requests for the data layer into calls on the shared `service_` and turns the results
 * back into JSON. A handler takes its fields through `member` and `required`, converts the hex,
 * settles the fee with `get_fee`, awaits the service and builds the reply. Apart from
 * `add_missing_files`, the handlers read their whole request before the first await, so a bad
 * field fails before the service starts any work. The offer handlers work on typed records
 * instead, and `marshal` wraps them so that `get_routes` can hold both kinds as the same handler
 * type.
 */
#include "morv/rpc/data_layer/data_layer_rpc_api.hpp"

#include <algorithm>

#include "morv/util/config.hpp"
#include "morv/wallet/trading/dl_offers.hpp"

namespace morv::data_layer {

namespace {

// The member, or nothing when it is absent or null.
const Json* member(const Json& request, std::string_view key) {
  // A request that is not an object counts as having no members, so `required` answers it with its
  // usual error for the missing key.
  const Json* value = request.is_object() ? request.find(key) : nullptr;
  return value == nullptr || value->is_null() ? nullptr : value;
}

// The member; RpcError `missing` (the key's name when empty) when absent.
const Json& required(const Json& request, std::string_view key, std::string_view missing = {}) {
  // The reference points into `request`, so it must not outlive it. The handlers take their
  // request by value, which keeps it in the coroutine frame across awaits.
  const Json* value = member(request, key);
  if (value == nullptr) throw rpc::RpcError(std::string(missing.empty() ? key : missing));
  return *value;
}

bytes32 hash_of(const Json& value) { return bytes32::from_hexstr(value.as_string()); }
Bytes bytes_of(const Json& value) { return hexstr_to_bytes(value.as_string()); }
std::string prefixed(ByteSpan bytes) { return "0x" + to_hex(bytes); }

// Absent and null both give nullopt, while a hash of 32 zero bytes is a real value. `get_keys` and
// `get_keys_values` depend on that difference.
std::optional<bytes32> optional_hash(const Json& request, std::string_view key) {
  const Json* value = member(request, key);
  if (value == nullptr) return std::nullopt;
  return hash_of(*value);
}

// Order and duplicates are kept, and an empty array gives an empty list.
std::vector<std::string> texts_of(const Json& value) {
  std::vector<std::string> out;
  for (const Json& item : value.as_array()) out.push_back(item.as_string());
  return out;
}

// Replaces the bare key name as the error text in `subscribe`, `unsubscribe` and
// `remove_subscriptions`; the other routes that need an id report just "id".
constexpr std::string_view kMissingStoreId = "missing store id in request";

// `with_id` is set by `get_roots`, whose list may skip stores, so an entry has to name its own
// store. `get_root` answers for one store and leaves the id out.
Json singleton_root(const SingletonRecord& r, bool with_id) {
  JsonObject o;
  if (with_id) o.append("id", Json(prefixed(r.launcher_id.span())));
  o.append("hash", Json(prefixed(r.root.span())));
  o.append("confirmed", Json(r.confirmed));
  o.append("timestamp", Json(r.timestamp.value()));
  return Json(std::move(o));
}

Json tx_id_reply(const TransactionRecord& tx) {
  JsonObject o;
  o.append("tx_id", Json(prefixed(tx.name.span())));
  return Json(std::move(o));
}

Json one_member(std::string key, Json value) {
  JsonObject o;
  o.append(std::move(key), std::move(value));
  return Json(std::move(o));
}

// An absent hash is not zero. The result is true just when a hash was given and equals the default
// `bytes32`.
bool is_zero(const std::optional<bytes32>& hash) { return hash && *hash == bytes32(); }

// A route over records: the request record read with its type's
// `unmarshal`, the answer written with the response's `marshal`.
template <class Request, class Response>
using RecordRoute = async::Task<Response> (DataLayerRpcApi::*)(Request);

// A coroutine of its own rather than a coroutine lambda: its parameters are stored in the
// coroutine frame, while a lambda's captures would be lost if the handler object were destroyed
// during an await.
template <class Request, class Response>
async::Task<Json> call_marshalled(DataLayerRpcApi* api, RecordRoute<Request, Response> route, Json request) {
  Request in = Request::unmarshal(request);
  Response out = co_await (api->*route)(std::move(in));
  co_return out.marshal();
}

// Both template arguments are deduced from the member pointer, so an offer route is registered by
// its address alone. The handler keeps the raw `api` pointer, which must stay valid for as long as
// the handler can be called.
template <class Request, class Response>
rpc::RpcHandler marshal(DataLayerRpcApi* api, RecordRoute<Request, Response> route) {
  return [api, route](Json request) { return call_marshalled(api, route, std::move(request)); };
}

}  // namespace

// Only "key" is demanded here; a missing one throws RpcError with the text "key". Other absent or
// null members leave the BatchChange defaults in place, so a deletion can come without a "value".
BatchChange process_change(const Json& change) {
  BatchChange out;
  if (const Json* action = member(change, "action")) out.action = action->as_string();
  out.key = bytes_of(required(change, "key"));
  if (const Json* value = member(change, "value")) out.value = bytes_of(*value);
  out.reference_node_hash = optional_hash(change, "reference_node_hash");
  if (const Json* side = member(change, "side")) {
    const auto n = side->as_int<uint8>().value();
    // The range is checked before the cast, because casting an unknown number to the enum would
    // pass silently. A side of 2 throws "2 is not a valid Side".
    if (n > 1) throw ValueError(std::to_string(n) + " is not a valid Side");
    out.side = static_cast<Side>(n);
  }
  return out;
}

// The first source that holds a value wins, and zero counts as a value: with a configured fee of
// 5, a request with "fee" 0 pays 0, and one with "fee" null or absent pays 5.
std::uint64_t DataLayerRpcApi::get_fee(const Json& request) const {
  if (const Json* fee = member(request, "fee")) return fee->as_int<uint64>().value();
  const YAML::Node fee = service_->config()["fee"];
  // A configured fee that does not convert to an unsigned 64-bit number makes yaml-cpp throw, so
  // the request fails instead of falling back to 0.
  if (fee && !fee.IsNull()) return fee.as<std::uint64_t>();
  return 0;
}

// Wraps the typed fee in a small request so that the offer routes follow the same precedence as
// the JSON routes. With nullopt the object stays empty and the configured fee applies.
std::uint64_t DataLayerRpcApi::get_fee(const std::optional<uint64>& fee) const {
  JsonObject request;
  if (fee) request.append("fee", Json(*fee));
  return get_fee(Json(std::move(request)));
}

// Lists the same paths as `get_routes`. A route that is added, renamed or removed has to change in
// both places to keep them in step.
std::vector<std::string> DataLayerRpcApi::route_order() const {
  return {"/create_data_store", "/get_owned_stores", "/batch_update",   "/get_value",
          "/get_keys",          "/get_keys_values",  "/get_ancestors",  "/get_root",
          "/get_local_root",    "/get_roots",        "/delete_key",     "/insert",
          "/subscribe",         "/unsubscribe",      "/add_mirror",     "/delete_mirror",
          "/get_mirrors",       "/remove_subscriptions", "/subscriptions", "/get_kv_diff",
          "/get_root_history",  "/add_missing_files", "/make_offer",     "/take_offer",
          "/verify_offer",      "/cancel_offer",     "/get_sync_status", "/check_plugins"};
}

// The handlers capture `this` unowned, so this object must outlive the returned table and any
// handler copied from it.
rpc::RouteTable DataLayerRpcApi::get_routes() {
  // Adapts a JSON member coroutine to the handler type. The lambda is a plain function that moves
  // the request into the member's own frame, so nothing in the running coroutine refers back to
  // the lambda.
  const auto route = [this](async::Task<Json> (DataLayerRpcApi::*handler)(Json)) -> rpc::RpcHandler {
    return [this, handler](Json request) { return (this->*handler)(std::move(request)); };
  };
  return {
      {"/create_data_store", route(&DataLayerRpcApi::create_data_store)},
      {"/get_owned_stores", route(&DataLayerRpcApi::get_owned_stores)},
      {"/batch_update", route(&DataLayerRpcApi::batch_update)},
      {"/get_value", route(&DataLayerRpcApi::get_value)},
      {"/get_keys", route(&DataLayerRpcApi::get_keys)},
      {"/get_keys_values", route(&DataLayerRpcApi::get_keys_values)},
      {"/get_ancestors", route(&DataLayerRpcApi::get_ancestors)},
      {"/get_root", route(&DataLayerRpcApi::get_root)},
      {"/get_local_root", route(&DataLayerRpcApi::get_local_root)},
      {"/get_roots", route(&DataLayerRpcApi::get_roots)},
      {"/delete_key", route(&DataLayerRpcApi::delete_key)},
      {"/insert", route(&DataLayerRpcApi::insert)},
      {"/subscribe", route(&DataLayerRpcApi::subscribe)},
      {"/unsubscribe", route(&DataLayerRpcApi::unsubscribe)},
      {"/add_mirror", route(&DataLayerRpcApi::add_mirror)},
      {"/delete_mirror", route(&DataLayerRpcApi::delete_mirror)},
      {"/get_mirrors", route(&DataLayerRpcApi::get_mirrors)},
      {"/remove_subscriptions", route(&DataLayerRpcApi::remove_subscriptions)},
      {"/subscriptions", route(&DataLayerRpcApi::subscriptions)},
      {"/get_kv_diff", route(&DataLayerRpcApi::get_kv_diff)},
      {"/get_root_history", route(&DataLayerRpcApi::get_root_history)},
      {"/add_missing_files", route(&DataLayerRpcApi::add_missing_files)},
      {"/make_offer", marshal(this, &DataLayerRpcApi::make_offer)},
      {"/take_offer", marshal(this, &DataLayerRpcApi::take_offer)},
      {"/verify_offer", marshal(this, &DataLayerRpcApi::verify_offer)},
      {"/cancel_offer", marshal(this, &DataLayerRpcApi::cancel_offer)},
      {"/get_sync_status", route(&DataLayerRpcApi::get_sync_status)},
      {"/check_plugins", route(&DataLayerRpcApi::check_plugins)},
  };
}

async::Task<Json> DataLayerRpcApi::create_data_store(Json request) {
  const std::uint64_t fee = get_fee(request);
  // Creation can yield several transactions, so the reply lists them under "txs" next to the new
  // store's id, unlike the single "tx_id" of `batch_update`. The second argument is a zero hash.
  auto [txs, id] = co_await service_->create_store(fee, bytes32());
  JsonArray records;
  for (const auto& tx : txs) records.push_back(tx.to_json_dict());
  JsonObject o;
  o.append("txs", Json(std::move(records)));
  o.append("id", Json(id.to_string()));
  co_return Json(std::move(o));
}

async::Task<Json> DataLayerRpcApi::get_owned_stores(Json) {
  auto owned = co_await service_->get_owned_stores();
  JsonArray ids;
  for (const auto& r : owned) ids.emplace_back(r.launcher_id.to_string());
  co_return one_member("store_ids", Json(std::move(ids)));
}

async::Task<Json> DataLayerRpcApi::batch_update(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  std::vector<BatchChange> changes;
  // The whole changelist is converted, in its given order, before the service sees any of it. If
  // the third of five entries is malformed, the first two are not submitted either.
  for (const Json& change : required(request, "changelist").as_array()) changes.push_back(process_change(change));
  const std::uint64_t fee = get_fee(request);
  auto tx = co_await service_->batch_update(id, std::move(changes), fee);
  co_return tx_id_reply(tx);
}

async::Task<Json> DataLayerRpcApi::get_value(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  Bytes key = bytes_of(required(request, "key"));
  const auto root_hash = optional_hash(request, "root_hash");
  auto value = co_await service_->get_value(id, std::move(key), root_hash);
  // The value goes out as plain hex, while `get_keys` and `get_keys_values` write theirs with
  // "0x".
  co_return one_member("value", Json(to_hex(value)));
}

async::Task<Json> DataLayerRpcApi::get_keys(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  const auto root_hash = optional_hash(request, "root_hash");
  auto keys = co_await service_->get_keys(id, root_hash);
  // An empty result is an error only when the caller named a nonzero root. Without a root, or with
  // the zero hash, an empty list is a valid answer and is returned as such.
  if (keys.empty() && root_hash && !is_zero(root_hash)) {
    throw std::runtime_error("Can't find keys for " + root_hash->to_string());
  }
  JsonArray out;
  for (const auto& key : keys) out.emplace_back(prefixed(key));
  co_return one_member("keys", Json(std::move(out)));
}

async::Task<Json> DataLayerRpcApi::get_keys_values(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  const auto root_hash = optional_hash(request, "root_hash");
  auto pairs = co_await service_->get_keys_values(id, root_hash);
  // Same rule as in `get_keys`: empty is accepted unless a nonzero root was asked for.
  if (pairs.empty() && root_hash && !is_zero(root_hash)) {
    throw std::runtime_error("Can't find keys and values for " + root_hash->to_string());
  }
  JsonArray out;
  for (const auto& leaf : pairs) {
    JsonObject o;
    // "atom" is always null in these entries; the leaf's content is in "key" and "value".
    o.append("atom", Json());
    o.append("hash", Json(prefixed(leaf.hash.span())));
    o.append("key", Json(prefixed(leaf.key)));
    o.append("value", Json(prefixed(leaf.value)));
    out.emplace_back(std::move(o));
  }
  co_return one_member("keys_values", Json(std::move(out)));
}

async::Task<Json> DataLayerRpcApi::get_ancestors(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  const bytes32 hash = hash_of(required(request, "hash"));
  // The service takes the node hash first and the store id second. Both are `bytes32`, so swapping
  // them would still compile.
  auto ancestors = co_await service_->get_ancestors(hash, id);
  JsonArray out;
  for (const auto& node : ancestors) {
    JsonObject o;
    // "atom" and "pair" are fixed nulls; the links of the node are in "left_hash" and
    // "right_hash".
    o.append("atom", Json());
    o.append("hash", Json(prefixed(node.hash.span())));
    o.append("left_hash", Json(prefixed(node.left_hash.span())));
    o.append("pair", Json());
    o.append("right_hash", Json(prefixed(node.right_hash.span())));
    out.emplace_back(std::move(o));
  }
  co_return one_member("ancestors", Json(std::move(out)));
}

async::Task<Json> DataLayerRpcApi::get_root(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  auto record = co_await service_->get_root(id);
  // A store without a root record is an error here, whereas `get_roots` skips it and
  // `get_local_root` answers null.
  if (!record) throw std::runtime_error("Failed to get root for " + id.to_string());
  co_return singleton_root(*record, false);
}

async::Task<Json> DataLayerRpcApi::get_local_root(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  auto root = co_await service_->get_local_root(id);
  co_return one_member("hash", root ? Json(prefixed(root->span())) : Json());
}

async::Task<Json> DataLayerRpcApi::get_roots(Json request) {
  std::vector<bytes32> ids;
  // All ids are converted before the first lookup, so one malformed id fails the request early.
  for (const Json& id : required(request, "ids").as_array()) ids.push_back(hash_of(id));
  JsonArray out;
  for (const bytes32& id : ids) {
    auto record = co_await service_->get_root(id);
    // Stores without a record are dropped, so the reply can be shorter than "ids" and must be
    // matched by "id", not by position. Asking for three ids of which one has no record gives two
    // entries.
    if (record) out.push_back(singleton_root(*record, true));
  }
  co_return one_member("root_hashes", Json(std::move(out)));
}

// A batch of one change, sent through the same service call as `batch_update`. The value is left
// unset.
async::Task<Json> DataLayerRpcApi::delete_key(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  std::vector<BatchChange> changes(1);
  changes[0].action = "delete";
  changes[0].key = bytes_of(required(request, "key"));
  const std::uint64_t fee = get_fee(request);
  auto tx = co_await service_->batch_update(id, std::move(changes), fee);
  co_return tx_id_reply(tx);
}

async::Task<Json> DataLayerRpcApi::insert(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  std::vector<BatchChange> changes(1);
  changes[0].action = "insert";
  changes[0].key = bytes_of(required(request, "key"));
  // Required here, while `process_change` lets it be absent, because this route always builds an
  // insertion.
  changes[0].value = bytes_of(required(request, "value"));
  const std::uint64_t fee = get_fee(request);
  auto tx = co_await service_->batch_update(id, std::move(changes), fee);
  co_return tx_id_reply(tx);
}

async::Task<Json> DataLayerRpcApi::subscribe(Json request) {
  const bytes32 id = hash_of(required(request, "id", kMissingStoreId));
  const Json* urls = member(request, "urls");
  std::vector<std::string> list;
  // Absent or null "urls" subscribes with an empty list. `remove_subscriptions`, in contrast,
  // insists on the member.
  if (urls != nullptr) list = texts_of(*urls);
  co_await service_->subscribe(id, std::move(list));
  co_return Json();
}

async::Task<Json> DataLayerRpcApi::unsubscribe(Json request) {
  const bytes32 id = hash_of(required(request, "id", kMissingStoreId));
  co_await service_->unsubscribe(id);
  co_return Json();
}

async::Task<Json> DataLayerRpcApi::add_mirror(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  auto urls = texts_of(required(request, "urls"));
  // The amount has no default: unlike the fee, it must be in the request or the call fails with
  // "amount".
  const std::uint64_t amount = required(request, "amount").as_int<uint64>().value();
  const std::uint64_t fee = get_fee(request);
  co_await service_->add_mirror(id, std::move(urls), amount, fee);
  co_return Json();
}

async::Task<Json> DataLayerRpcApi::delete_mirror(Json request) {
  // A mirror is removed by its coin id, not by the id of the store it belongs to.
  const bytes32 coin_id = hash_of(required(request, "coin_id"));
  const std::uint64_t fee = get_fee(request);
  co_await service_->delete_mirror(coin_id, fee);
  co_return Json();
}

async::Task<Json> DataLayerRpcApi::get_mirrors(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  auto mirrors = co_await service_->get_mirrors(id);
  JsonArray out;
  for (const auto& m : mirrors) out.push_back(m.to_json_dict());
  co_return one_member("mirrors", Json(std::move(out)));
}

async::Task<Json> DataLayerRpcApi::remove_subscriptions(Json request) {
  const bytes32 id = hash_of(required(request, "id", kMissingStoreId));
  auto urls = texts_of(required(request, "urls"));
  co_await service_->remove_subscriptions(id, std::move(urls));
  co_return Json();
}

async::Task<Json> DataLayerRpcApi::subscriptions(Json) {
  auto subscriptions = co_await service_->get_subscriptions();
  JsonArray ids;
  for (const auto& s : subscriptions) ids.emplace_back(s.tree_id.to_string());
  // Uses the reply key "store_ids", the same as `get_owned_stores`, although these are the
  // subscribed stores.
  co_return one_member("store_ids", Json(std::move(ids)));
}

async::Task<Json> DataLayerRpcApi::get_kv_diff(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  const bytes32 hash_1 = hash_of(required(request, "hash_1"));
  const bytes32 hash_2 = hash_of(required(request, "hash_2"));
  // The order of the two hashes is passed on as given.
  auto diff = co_await service_->get_kv_diff(id, hash_1, hash_2);
  JsonArray out;
  for (const auto& d : diff) {
    JsonObject o;
    // Whatever is not INSERT is reported as "DELETE", so a further operation type would need its
    // own branch here.
    o.append("type", Json(d.type == OperationType::INSERT ? "INSERT" : "DELETE"));
    o.append("key", Json(to_hex(d.key)));
    o.append("value", Json(to_hex(d.value)));
    out.emplace_back(std::move(o));
  }
  co_return one_member("diff", Json(std::move(out)));
}

async::Task<Json> DataLayerRpcApi::get_root_history(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  auto history = co_await service_->get_root_history(id);
  JsonArray out;
  // Walks the service's list from back to front, so the reply has the reverse order: records A, B,
  // C come out as C, B, A.
  for (auto r = history.rbegin(); r != history.rend(); ++r) {
    JsonObject o;
    o.append("root_hash", Json(prefixed(r->root.span())));
    o.append("confirmed", Json(r->confirmed));
    o.append("timestamp", Json(r->timestamp.value()));
    out.emplace_back(std::move(o));
  }
  co_return one_member("root_history", Json(std::move(out)));
}

async::Task<Json> DataLayerRpcApi::add_missing_files(Json request) {
  std::vector<bytes32> ids;
  // An empty "ids" array counts as given and does nothing; only an absent or null one selects the
  // subscribed stores.
  if (const Json* given = member(request, "ids")) {
    for (const Json& id : given->as_array()) ids.push_back(hash_of(id));
  } else {
    auto subscriptions = co_await service_->get_subscriptions();
    for (const auto& s : subscriptions) ids.push_back(s.tree_id);
  }
  const Json* overwrite_flag = member(request, "overwrite");
  const bool overwrite = overwrite_flag != nullptr && overwrite_flag->as_bool();
  std::optional<std::filesystem::path> folder;
  if (const Json* name = member(request, "foldername")) folder = std::filesystem::path(name->as_string());
  // Stores are handled one after another. If one throws, the rest are not attempted, and what was
  // done for earlier ones is not undone here.
  for (const bytes32& id : ids) co_await service_->add_missing_files(id, overwrite, folder);
  co_return Json();
}

// Receives a record already unmarshalled by `call_marshalled`, so its two sides can be moved
// straight into the service.
async::Task<MakeOfferResponse> DataLayerRpcApi::make_offer(MakeOfferRequest request) {
  const std::uint64_t fee = get_fee(request.fee);
  auto offer = co_await service_->make_offer(std::move(request.maker), std::move(request.taker), fee);
  co_return MakeOfferResponse{true, std::move(offer)};
}

async::Task<TakeOfferResponse> DataLayerRpcApi::take_offer(TakeOfferRequest request) {
  const std::uint64_t fee = get_fee(request.fee);
  Offer& offer = request.offer;
  // The taker's side comes before the maker's here, the reverse of the order in `make_offer` and
  // `verify_offer`. The moves empty parts of `request`, which is not read afterwards.
  auto trade = co_await service_->take_offer(std::move(offer.offer), std::move(offer.taker), std::move(offer.maker),
                                             fee);
  co_return TakeOfferResponse{true, trade.trade_id};
}

async::Task<VerifyOfferResponse> DataLayerRpcApi::verify_offer(TakeOfferRequest request) {
  const std::uint64_t fee = get_fee(request.fee);
  // Parsing and summarising happen outside the try block, so bytes that cannot be read as an offer
  // fail the request instead of giving a reply with valid false.
  const trading::OfferPtr offer = trading::Offer::from_bytes(request.offer.offer);
  const Json summary = trading::get_offer_summary(*offer);
  std::optional<std::string> error;
  try {
    trading::verify_offer(request.offer.maker, request.offer.taker, summary);
  } catch (const OfferIntegrityError& e) {
    // The text is copied because the exception object ends with the handler. Other exception types
    // pass through to the caller.
    error = e.what();
  }
  if (error) co_return VerifyOfferResponse{true, false, std::move(error), std::nullopt};
  // The fee is reported only for a valid offer. It is the resolved one, so a request without a fee
  // shows the configured value or 0.
  co_return VerifyOfferResponse{true, true, std::nullopt, uint64(fee)};
}

async::Task<CancelOfferResponse> DataLayerRpcApi::cancel_offer(CancelOfferRequest request) {
  // The fee is resolved and passed on whatever `secure` says.
  const std::uint64_t fee = get_fee(request.fee);
  co_await service_->cancel_offer(request.trade_id, request.secure, fee);
  co_return CancelOfferResponse{true};
}

// Puts the current root and generation beside the target ones, so a caller can compare the pairs
// to judge progress. Both hashes are written without "0x".
async::Task<Json> DataLayerRpcApi::get_sync_status(Json request) {
  const bytes32 id = hash_of(required(request, "id"));
  const SyncStatus status = co_await service_->get_sync_status(id);
  JsonObject o;
  o.append("root_hash", Json(status.root_hash.to_string()));
  o.append("generation", Json(status.generation));
  o.append("target_root_hash", Json(status.target_root_hash.to_string()));
  o.append("target_generation", Json(status.target_generation));
  co_return one_member("sync_status", Json(std::move(o)));
}

async::Task<Json> DataLayerRpcApi::check_plugins(Json) {
  const PluginStatus status = co_await service_->check_plugins();
  co_return status.marshal();
}

}  // namespace morv::data_layer
