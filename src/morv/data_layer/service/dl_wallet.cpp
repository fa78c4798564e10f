/*
 * Each coroutine here turns its arguments into one JSON request, awaits the wallet client's
 * `fetch` on the route that bears its own name, and converts the reply into typed records.
 * Requests that concern one store or coin start from `id_request` and get further members added by
 * name. Lists come back through the two `_from` helpers, which treat an absent list as empty.
 * Nothing is kept between calls. The client is held by reference across the await, so it must
 * outlive the task; ids and URL lists are taken by value and live in the coroutine frame.
 */
#include "morv/data_layer/service/dl_wallet.hpp"

#include <string>

namespace morv::data_layer::dl_wallet {

namespace {

// A member that is missing or null reads as no transactions, so callers can't tell the two apart
// from an empty array. Otherwise the records keep the reply's order.
std::vector<TransactionRecord> transactions_from(const Json& reply, std::string_view member) {
  std::vector<TransactionRecord> out;
  const Json* list = reply.find(member);
  if (list == nullptr || list->is_null()) return out;
  for (const Json& tx : list->as_array()) out.push_back(TransactionRecord::from_json_dict_convenience(tx));
  return out;
}

// The same rule as `transactions_from`: missing and null both give an empty vector, and the order
// of the reply is kept, which is what `dl_history` relies on for its ordering.
std::vector<SingletonRecord> singletons_from(const Json& reply, std::string_view member) {
  std::vector<SingletonRecord> out;
  const Json* list = reply.find(member);
  if (list == nullptr || list->is_null()) return out;
  for (const Json& record : list->as_array()) out.push_back(SingletonRecord::from_json_dict(record));
  return out;
}

// The member name is a parameter because `dl_delete_mirror` identifies a coin while the other
// callers identify a store. The result is an object, so callers may add members with
// `request[...]` before sending it.
Json id_request(std::string_view name, const bytes32& id) {
  JsonObject request;
  request.append(std::string(name), Json(id.to_string()));
  return Json(std::move(request));
}

}  // namespace

async::Task<std::pair<std::vector<TransactionRecord>, bytes32>> create_new_dl(const WalletRpcClient& c, bytes32 root,
                                                                             std::uint64_t fee) {
  JsonObject request;
  request.append("root", Json(root.to_string()));
  request.append("fee", Json(fee));
  Json reply = co_await c.fetch("create_new_dl", Json(std::move(request)));
  auto txs = transactions_from(reply, "transactions");
  // Unlike the transaction list, the id has no empty form to fall back on, so it is read directly
  // with `at` and parsed from hex.
  const bytes32 launcher_id = bytes32::from_hexstr(reply.at("launcher_id").as_string());
  co_return std::pair{std::move(txs), launcher_id};
}

async::Task<void> dl_track_new(const WalletRpcClient& c, bytes32 launcher_id) {
  Json request = id_request("launcher_id", launcher_id);
  // The reply's content is not used: the await finishing without an exception is the whole result.
  co_await c.fetch("dl_track_new", std::move(request));
}

async::Task<void> dl_stop_tracking(const WalletRpcClient& c, bytes32 launcher_id) {
  Json request = id_request("launcher_id", launcher_id);
  co_await c.fetch("dl_stop_tracking", std::move(request));
}

async::Task<std::optional<SingletonRecord>> dl_latest_singleton(const WalletRpcClient& c, bytes32 launcher_id,
                                                                bool only_confirmed) {
  Json request = id_request("launcher_id", launcher_id);
  request["only_confirmed"] = Json(only_confirmed);
  Json reply = co_await c.fetch("dl_latest_singleton", std::move(request));
  const Json* singleton = reply.find("singleton");
  // A missing or null singleton is an ordinary answer and becomes nullopt, so callers must test
  // the result before use.
  if (singleton == nullptr || singleton->is_null()) co_return std::nullopt;
  co_return SingletonRecord::from_json_dict(*singleton);
}

async::Task<TransactionRecord> dl_update_root(const WalletRpcClient& c, bytes32 launcher_id, bytes32 new_root,
                                              std::uint64_t fee) {
  Json request = id_request("launcher_id", launcher_id);
  request["new_root"] = Json(new_root.to_string());
  request["fee"] = Json(fee);
  Json reply = co_await c.fetch("dl_update_root", std::move(request));
  co_return TransactionRecord::from_json_dict_convenience(reply.at("tx_record"));
}

async::Task<std::vector<SingletonRecord>> dl_history(const WalletRpcClient& c, bytes32 launcher_id,
                                                    std::optional<std::int64_t> min_generation,
                                                    std::optional<std::int64_t> max_generation) {
  Json request = id_request("launcher_id", launcher_id);
  // The bounds travel as decimal text, unlike `fee`, which is sent as a JSON number: a minimum of
  // 5 goes out as "5". A bound that is not given is left out of the request, not sent as null.
  if (min_generation) request["min_generation"] = Json(std::to_string(*min_generation));
  if (max_generation) request["max_generation"] = Json(std::to_string(*max_generation));
  Json reply = co_await c.fetch("dl_history", std::move(request));
  co_return singletons_from(reply, "history");
}

async::Task<std::vector<SingletonRecord>> dl_owned_singletons(const WalletRpcClient& c) {
  Json reply = co_await c.fetch("dl_owned_singletons", Json(JsonObject{}));
  co_return singletons_from(reply, "singletons");
}

async::Task<std::vector<Mirror>> dl_get_mirrors(const WalletRpcClient& c, bytes32 launcher_id) {
  Json request = id_request("launcher_id", launcher_id);
  Json reply = co_await c.fetch("dl_get_mirrors", std::move(request));
  std::vector<Mirror> out;
  const Json* list = reply.find("mirrors");
  // Follows the list helpers' rule: no member, or a null one, means no mirrors.
  if (list != nullptr && !list->is_null()) {
    for (const Json& m : list->as_array()) out.push_back(Mirror::from_json_dict(m));
  }
  co_return out;
}

async::Task<std::vector<TransactionRecord>> dl_new_mirror(const WalletRpcClient& c, bytes32 launcher_id,
                                                          std::uint64_t amount, std::vector<Bytes> urls,
                                                          std::uint64_t fee) {
  Json request = id_request("launcher_id", launcher_id);
  request["amount"] = Json(amount);
  JsonArray texts;
  // The URL bytes are copied one for one into JSON strings, in the given order and without
  // re-encoding.
  for (const Bytes& url : urls) texts.emplace_back(std::string(url.begin(), url.end()));
  request["urls"] = Json(std::move(texts));
  request["fee"] = Json(fee);
  Json reply = co_await c.fetch("dl_new_mirror", std::move(request));
  co_return transactions_from(reply, "transactions");
}

async::Task<std::vector<TransactionRecord>> dl_delete_mirror(const WalletRpcClient& c, bytes32 coin_id,
                                                             std::uint64_t fee) {
  // The id sent here is that of the mirror's coin, not the store's launcher id, so the two must
  // not be swapped: both are plain `bytes32` and the compiler accepts either.
  Json request = id_request("coin_id", coin_id);
  request["fee"] = Json(fee);
  Json reply = co_await c.fetch("dl_delete_mirror", std::move(request));
  co_return transactions_from(reply, "transactions");
}

}  // namespace morv::data_layer::dl_wallet
