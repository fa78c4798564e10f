#pragma once
// Request reading of the wallet's route table, in one place: required
// keys, fixed-width integers, JSON-integer amounts, hex hashes, addresses,
// coin objects, the coin-selection keys, and the flag rules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/rpc/rpc_api.hpp"
#include "morv/types/announcement.hpp"
#include "morv/types/coin.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::wallet {
class WalletStateManager;
class WalletProtocol;
}  // namespace morv::wallet

namespace morv::wallet::rpc_request {

// The member, or nothing when it is absent or null.
const Json* member(const Json& request, std::string_view key);
// The member; RpcError naming the key (or `missing`) when absent or null.
const Json& required(const Json& request, std::string_view key, std::string_view missing = {});

// A whole number of the width of T; the FixedInt texts when it does not
// fit, a fraction or exponent, or not a number (true and false are not).
template <class T>
T integer(const Json& value) {
  if (value.is_bool()) throw rpc::RpcError("Expected an integer, got " + std::string(value.kind_name()));
  return value.as_int<T>();
}
template <class T>
T integer(const Json& request, std::string_view key, T fallback) {
  const Json* value = member(request, key);
  return value == nullptr ? fallback : integer<T>(*value);
}
template <class T>
std::optional<T> optional_integer(const Json& request, std::string_view key) {
  const Json* value = member(request, key);
  if (value == nullptr) return std::nullopt;
  return integer<T>(*value);
}

// An amount or fee: a JSON integer (no fraction, no text), else "An integer
// amount or fee is required (too many decimals)".
uint64 json_integer_amount(const Json& value);

// 32 bytes of hex text, with or without "0x".
bytes32 hash32(const Json& value);
// Hex bytes of any length, with or without "0x".
Bytes hex_bytes(const Json& value);
// The puzzle hash of a bech32m address of any prefix; "Invalid Address".
bytes32 address_puzzle_hash(const std::string& address);
// A coin object: parent_coin_info, puzzle_hash, amount.
Coin coin_of(const Json& value);
std::vector<Coin> coins_of(const Json* value);
std::vector<uint64> amounts_of(const Json* value);

// ---- flag rules ----
// Text: true/yes/y/t/1 or false/no/n/f/0 in any case, else "Boolean value
// expected.".
bool text_flag(std::string_view text);
// JSON booleans as they are, texts by text_flag, absent or null `fallback`;
// anything else "Boolean value expected.".
bool flag(const Json& request, std::string_view key, bool fallback);
// As `flag`, none when absent or null.
std::optional<bool> optional_flag(const Json& request, std::string_view key);
// Only a JSON true or a true text (new_address).
bool exactly_true(const Json& request, std::string_view key);
// True unless false, 0, empty or null (texts by text_flag); absent:
// `fallback` (enable).
bool enable_flag(const Json& request, std::string_view key, bool fallback);

// The coin-selection keys of one route.
struct Selection {
  std::optional<uint64> min_coin_amount;
  std::optional<uint64> max_coin_amount;  // none: the consensus maximum
  std::vector<uint64> excluded_coin_amounts;
  std::vector<Coin> excluded_coins;
  std::optional<bool> reuse_puzhash;
};
// Keys of the sending routes: min_coin_amount, max_coin_amount,
// exclude_coin_amounts, exclude_coin_ids (looked up in the wallet's coin
// store; ids it does not hold are dropped), reuse_puzhash.
async::Task<Selection> sending_selection(const Json& request, WalletStateManager& wsm);
// Keys of the coin-listing routes: min_coin_amount, max_coin_amount,
// excluded_coin_amounts, excluded_coins (coin objects).
Selection listing_selection(const Json& request);

// Wallet lookups. Plain: an unknown id fails with the id as the text.
std::shared_ptr<WalletProtocol> plain_wallet(const WalletStateManager& wsm, std::uint32_t id);
// By kind: also "wallet id {id} is of type {class} but type {class} is
// required".
std::shared_ptr<WalletProtocol> wallet_of_kind(const WalletStateManager& wsm, std::uint32_t id, WalletType kind);
// The class name of a wallet kind ("Wallet", "TUXAWallet", ...).
std::string wallet_class_name(WalletType kind);

// The announcements to assert of `key`: objects of `origin_key` (a coin id
// or puzzle hash), `message` and an optional `morph_bytes` (all hex).
std::vector<Announcement> announcements_of(const Json& request, std::string_view key, std::string_view origin_key);
// Memo texts as their UTF-8 bytes; none for an absent list.
std::vector<Bytes> text_memos(const Json* list);
// "0x" and the hex of the hash.
std::string hex0x(const bytes32& hash);

// An object of one member (brace lists inside coroutines trip g++ 12).
Json one_member(std::string key, Json value);
// The answer of a route that refuses on its own: "success" false and
// `error`.
Json refusal(std::string error);

}  // namespace morv::wallet::rpc_request
