/*
 * Answers questions about a stored wallet transaction and converts it to and from the JSON used by
 * callers. Whether it was accepted or is still worth sending is worked out from the peers' answers
 * in sent_to, not from a separate flag. A reward's height is found by recomputing the parent ids
 * that rewards would have and comparing them with the actual coin. The JSON conversions wrap the
 * plain streamable ones, translating the address and the memos.
 */
#include "morv/wallet/transaction_record.hpp"

#include <string_view>

#include "morv/consensus/block_rewards.hpp"
#include "morv/types/mempool_inclusion_status.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "morv/util/err.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::wallet {
namespace {

// Reward coins are paid at most this many blocks after the block that
// earned them.
constexpr std::uint32_t kRewardSearchHeights = 100;

bool is_low_fee_refusal(const std::optional<std::string>& error) {
  return error && (*error == err_name(Err::INVALID_FEE_LOW_FEE) || *error == err_name(Err::INVALID_FEE_TOO_CLOSE_TO_ZERO));
}

constexpr auto kSuccess = static_cast<std::uint8_t>(MempoolInclusionStatus::SUCCESS);

}  // namespace

bool TransactionRecord::is_in_mempool() const {
  for (const auto& [peer, status, error] : sent_to) {
    if (status.value() == kSuccess) return true;
  }
  return false;
}

std::optional<uint32> TransactionRecord::height_farmed(const bytes32& genesis_challenge) const {
  if (!confirmed) return std::nullopt;
  const auto kind = type.value();
  if (kind != enum_value(TransactionType::COINBASE_REWARD) && kind != enum_value(TransactionType::FEE_REWARD))
    return std::nullopt;
  if (additions.empty()) return std::nullopt;
  const bytes32& parent = additions.front().parent_coin_info;
  const std::uint32_t top = confirmed_at_height.value();
  // Clamped so that the unsigned subtraction cannot wrap: a top of 250 gives 151, and a top of 50
  // gives 0.
  const std::uint32_t lowest = top >= kRewardSearchHeights - 1 ? top - (kRewardSearchHeights - 1) : 0;
  // The test compares before decrementing, so the body sees top first and lowest last, and the
  // loop ends properly even when lowest is 0.
  for (std::uint32_t h = top + 1; h-- > lowest;) {
    if (pool_parent_id(h, genesis_challenge) == parent || farmer_parent_id(h, genesis_challenge) == parent)
      return uint32(h);
  }
  return std::nullopt;
}

std::map<bytes32, std::vector<Bytes>> TransactionRecord::get_memos() const {
  std::map<bytes32, std::vector<Bytes>> out;
  for (const auto& [coin_id, coin_memos] : memos) out[coin_id] = coin_memos;
  return out;
}

bool TransactionRecord::is_valid() const {
  // Refusals do not count against the transaction until the sixth answer is in; from then on one
  // success or low-fee refusal among them keeps it valid.
  if (sent_to.size() < minimum_send_attempts) return true;
  for (const auto& [peer, status, error] : sent_to) {
    if (status.value() == kSuccess || is_low_fee_refusal(error)) return true;
  }
  return false;
}

Json TransactionRecord::to_json_dict_convenience(const YAML::Node& config) const {
  Json out = to_json_dict();
  JsonObject& o = out.as_object();
  o.set("to_address", encode_puzzle_hash(to_puzzle_hash, selected_network_address_prefix(config)));
  JsonObject memo_object;
  for (const auto& [coin_id, coin_memos] : memos) {
    for (const Bytes& memo : coin_memos) memo_object.set(coin_id.to_string(), to_hex(memo));
  }
  o.set("memos", std::move(memo_object));
  return out;
}

TransactionRecord TransactionRecord::from_json_dict_convenience(const Json& json) {
  Json plain = json;
  if (!plain.is_object()) throw InvalidTypeError("object", std::string(plain.kind_name()));
  JsonObject& o = plain.as_object();
  if (const Json* address = o.find("to_address")) {
    if (!address->is_string()) throw ValueError("to_address must be text");
    // Replaces any "to_puzzle_hash" already in the object, so the address wins when both are
    // given.
    o.set("to_puzzle_hash", "0x" + decode_puzzle_hash(address->as_string()).to_string());
    o.erase("to_address");
  }
  // Looked up after the edits above, since the pointer is written through below. Memos that are
  // not an object are left for from_json_dict to read in its own form.
  if (Json* memo_object = o.find("memos"); memo_object && memo_object->is_object()) {
    JsonArray pairs;
    // Rebuilds the list of pairs that the memos field expects, each coin id with a list holding
    // its one memo.
    for (const auto& [coin_id, memo] : memo_object->as_object()) pairs.push_back(JsonArray{coin_id, JsonArray{memo}});
    *memo_object = std::move(pairs);
  }
  return from_json_dict(plain);
}

}  // namespace morv::wallet
