#pragma once
// Request reading shared by the route files of the full node's table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/rpc/rpc_api.hpp"
#include "morv/types/coin_record.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::full_node_rpc {

// The member, or nothing when it is absent or null.
inline const Json* member(const Json& request, std::string_view key) {
  const Json* value = request.is_object() ? request.find(key) : nullptr;
  return value == nullptr || value->is_null() ? nullptr : value;
}

// The member; RpcError `missing` (the key's name when empty) when absent.
inline const Json& required(const Json& request, std::string_view key, std::string_view missing = {}) {
  const Json* value = member(request, key);
  if (value == nullptr) throw rpc::RpcError(std::string(missing.empty() ? key : missing));
  return *value;
}

// Hex text, with or without "0x".
inline bytes32 hash_of(const Json& value) { return bytes32::from_hexstr(value.as_string()); }

inline bool flag(const Json& request, std::string_view key, bool fallback = false) {
  const Json* value = member(request, key);
  return value == nullptr ? fallback : value->as_bool();
}

inline uint32 height_of(const Json& value) { return value.as_int<uint32>(); }

// A list of hashes of at most `bound` members; RpcError naming the key and
// the bound when longer.
inline std::vector<bytes32> hash_list(const Json& value, std::string_view key, std::size_t bound) {
  const JsonArray& list = value.as_array();
  if (list.size() > bound) {
    throw rpc::RpcError("Too many " + std::string(key) + ": " + std::to_string(list.size()) + " given, at most " +
                        std::to_string(bound) + " per request");
  }
  std::vector<bytes32> out;
  out.reserve(list.size());
  for (const Json& item : list) out.push_back(hash_of(item));
  return out;
}

// An object of one member (brace lists inside coroutines trip g++ 12).
inline Json one_member(std::string key, Json value) {
  JsonObject o;
  o.append(std::move(key), std::move(value));
  return Json(std::move(o));
}

// A coin record's JSON form with `spent` added.
inline Json coin_record_json(const CoinRecord& record) {
  Json json = record.to_json_dict();
  json.as_object().set("spent", Json(record.spent()));
  return json;
}

inline Json coin_records_json(const std::vector<CoinRecord>& records) {
  JsonArray out;
  out.reserve(records.size());
  for (const CoinRecord& record : records) out.push_back(coin_record_json(record));
  return Json(std::move(out));
}

}  // namespace morv::full_node_rpc
