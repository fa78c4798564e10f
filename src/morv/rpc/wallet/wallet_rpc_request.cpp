/*
 * Turns the loose JSON of a wallet request into checked C++ values and turns bad input into
 * RpcError texts. Keys are looked up through member(), except in enable_flag, and member() folds
 * an absent key and an explicit null into one null pointer. The list readers accept that pointer
 * and answer it with an empty vector, so a route can chain the two without a test. The two
 * coin-selection readers are assembled from these pieces, and the sending one is a coroutine
 * because it resolves coin ids through the coin store. Wallet lookups share ownership of entries
 * in the state manager's map.
 */
#include "morv/rpc/wallet/wallet_rpc_request.hpp"

#include <algorithm>
#include <cctype>

#include "morv/util/bech32m.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/state/wallet_state_manager.hpp"

namespace morv::wallet::rpc_request {

// A request that is not an object also yields null, so a route given an array or a text fails on
// its first required key and not inside the lookup. The pointer refers into `request`, which must
// outlive it and must not be moved away first.
const Json* member(const Json& request, std::string_view key) {
  const Json* value = request.is_object() ? request.find(key) : nullptr;
  return value == nullptr || value->is_null() ? nullptr : value;
}

const Json& required(const Json& request, std::string_view key, std::string_view missing) {
  const Json* value = member(request, key);
  if (value == nullptr) throw rpc::RpcError(std::string(missing.empty() ? key : missing));
  return *value;
}

// Kind and wholeness are tested first so that a text and a fraction get the same message. The
// range is left to as_int.
uint64 json_integer_amount(const Json& value) {
  if (!value.is_number() || !value.as_number().is_integer()) {
    throw rpc::RpcError("An integer amount or fee is required (too many decimals)");
  }
  return value.as_int<uint64>();
}

bytes32 hash32(const Json& value) { return bytes32::from_hexstr(value.as_string()); }

Bytes hex_bytes(const Json& value) { return hexstr_to_bytes(value.as_string()); }

// Whatever the decoder throws becomes one text. The prefix is not looked at, so a route that cares
// about it has to test it, as send_transaction does.
bytes32 address_puzzle_hash(const std::string& address) {
  try {
    return decode_puzzle_hash(address);
  } catch (const std::exception&) {
    throw rpc::RpcError("Invalid Address");
  }
}

std::vector<Bytes> text_memos(const Json* list) {
  std::vector<Bytes> out;
  if (list == nullptr) return out;
  for (const Json& m : list->as_array()) {
    const std::string& s = m.as_string();
    // The characters are copied with no hex decoding: the memo "0x01" becomes the four bytes 30 78
    // 30 31.
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

std::vector<Announcement> announcements_of(const Json& request, std::string_view key, std::string_view origin_key) {
  std::vector<Announcement> out;
  const Json* list = member(request, key);
  if (list == nullptr) return out;
  for (const Json& a : list->as_array()) {
    Announcement ann{hash32(required(a, origin_key)), hex_bytes(required(a, "message")), std::nullopt};
    // An empty text counts as no morph, so the field stays nullopt and does not become an empty
    // byte string.
    if (const Json* morph = member(a, "morph_bytes"); morph != nullptr && !morph->as_string().empty())
      ann.morph_bytes = hex_bytes(*morph);
    out.push_back(std::move(ann));
  }
  return out;
}

std::string hex0x(const bytes32& hash) { return "0x" + hash.to_string(); }

Coin coin_of(const Json& value) { return Coin::from_json_dict(value); }

std::vector<Coin> coins_of(const Json* value) {
  std::vector<Coin> out;
  if (value == nullptr) return out;
  for (const Json& item : value->as_array()) out.push_back(coin_of(item));
  return out;
}

std::vector<uint64> amounts_of(const Json* value) {
  std::vector<uint64> out;
  if (value == nullptr) return out;
  // Going through integer() means a JSON true or false in the list is rejected, not read as a
  // number.
  for (const Json& item : value->as_array()) out.push_back(integer<uint64>(item));
  return out;
}

bool text_flag(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "true" || lower == "yes" || lower == "y" || lower == "t" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "n" || lower == "f" || lower == "0") return false;
  throw rpc::RpcError("Boolean value expected.");
}

bool flag(const Json& request, std::string_view key, bool fallback) {
  const Json* value = member(request, key);
  if (value == nullptr) return fallback;
  if (value->is_bool()) return value->as_bool();
  if (value->is_string()) return text_flag(value->as_string());
  throw rpc::RpcError("Boolean value expected.");
}

// Differs from `flag` in that a number, array or object gives false without an error. A text
// outside the accepted words still throws.
bool exactly_true(const Json& request, std::string_view key) {
  const Json* value = member(request, key);
  if (value == nullptr) return false;
  if (value->is_bool()) return value->as_bool();
  if (value->is_string()) return text_flag(value->as_string());
  return false;
}

bool enable_flag(const Json& request, std::string_view key, bool fallback) {
  // Looked up without member(), because here null means false while absent means `fallback`, and
  // member() cannot tell the two apart.
  const Json* found = request.is_object() ? request.find(key) : nullptr;
  if (found == nullptr) return fallback;
  const Json& value = *found;
  if (value.is_null()) return false;
  if (value.is_bool()) return value.as_bool();
  if (value.is_string()) return value.as_string().empty() ? false : text_flag(value.as_string());
  // Comparing the text avoids a conversion, so a number too large for a fixed-width integer still
  // reads as true.
  if (value.is_number()) return value.as_number().text() != "0";
  if (value.is_array()) return !value.as_array().empty();
  return !value.as_object().empty();
}

namespace {
std::optional<uint64> optional_amount(const Json& request, std::string_view key) {
  const std::optional<uint64> v = optional_integer<uint64>(request, key);
  // 0 leaves the bound at its default.
  if (v && v->value() == 0) return std::nullopt;
  return v;
}
}  // namespace

std::optional<bool> optional_flag(const Json& request, std::string_view key) {
  if (member(request, key) == nullptr) return std::nullopt;
  // The false passed here is not reached: absent and null have already returned.
  return flag(request, key, false);
}

async::Task<Selection> sending_selection(const Json& request, WalletStateManager& wsm) {
  Selection s;
  s.min_coin_amount = optional_amount(request, "min_coin_amount");
  s.max_coin_amount = optional_amount(request, "max_coin_amount");
  s.excluded_coin_amounts = amounts_of(member(request, "exclude_coin_amounts"));
  s.reuse_puzhash = optional_flag(request, "reuse_puzhash");
  // The ids are parsed in full before the first lookup, so a malformed one fails the request
  // before the coroutine suspends on the store.
  std::vector<bytes32> ids;
  if (const Json* list = member(request, "exclude_coin_ids")) {
    for (const Json& id : list->as_array()) ids.push_back(hash32(id));
  }
  for (const bytes32& id : ids) {
    const std::optional<WalletCoinRecord> record = co_await wsm.coin_store->get_coin_record(id);
    if (record) s.excluded_coins.push_back(record->coin);
  }
  co_return s;
}

// These keys begin with `excluded_` where the sending ones begin with `exclude_`; a key in the
// other spelling is ignored without an error. reuse_puzhash stays unset.
Selection listing_selection(const Json& request) {
  Selection s;
  s.min_coin_amount = optional_amount(request, "min_coin_amount");
  s.max_coin_amount = optional_amount(request, "max_coin_amount");
  s.excluded_coin_amounts = amounts_of(member(request, "excluded_coin_amounts"));
  s.excluded_coins = coins_of(member(request, "excluded_coins"));
  return s;
}

std::string wallet_class_name(WalletType kind) {
  switch (kind) {
    case WalletType::STANDARD_WALLET: return "Wallet";
    case WalletType::TUXA: return "TUXAWallet";
    case WalletType::DECENTRALIZED_ID: return "DIDWallet";
    case WalletType::NFT: return "NFTWallet";
    case WalletType::POOLING_WALLET: return "PoolWallet";
    case WalletType::DATA_LAYER: return "DataLayerWallet";
    case WalletType::VC: return "VCWallet";
    default: return enum_name(kind);
  }
}

std::shared_ptr<WalletProtocol> plain_wallet(const WalletStateManager& wsm, std::uint32_t id) {
  const auto it = wsm.wallets.find(id);
  if (it == wsm.wallets.end()) throw rpc::RpcError(std::to_string(id));
  return it->second;
}

std::shared_ptr<WalletProtocol> wallet_of_kind(const WalletStateManager& wsm, std::uint32_t id, WalletType kind) {
  // An unknown id throws here, before the kinds are compared. The kind test is what lets a caller
  // such as send_transaction downcast the result with an unchecked static_pointer_cast.
  std::shared_ptr<WalletProtocol> w = plain_wallet(wsm, id);
  if (w->type() != kind) {
    throw rpc::RpcError("wallet id " + std::to_string(id) + " is of type " +
                        wallet_class_name(w->type()) + " but type " +
                        wallet_class_name(kind) + " is required");
  }
  return w;
}

Json one_member(std::string key, Json value) {
  JsonObject o;
  o.append(std::move(key), std::move(value));
  return Json(std::move(o));
}

Json refusal(std::string error) {
  JsonObject o;
  o.append("success", Json(false));
  o.append("error", Json(std::move(error)));
  return Json(std::move(o));
}

}  // namespace morv::wallet::rpc_request
