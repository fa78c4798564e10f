#pragma once
// TradeRecord: one offer this wallet made or took, stored whole in the trade
// store (docs/wallet.md "Trades") and sent over RPC. Its field order is part
// of the stored format. Immutable value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/util/json.hpp"
#include "morv/util/streamable.hpp"

namespace morv::trading {

class Offer;

// Stored as its integer value.
enum class TradeStatus : std::uint32_t {
  PENDING_ACCEPT = 0,   // own offer, not yet taken
  PENDING_CONFIRM = 1,  // offer taken by this wallet, spend not yet confirmed
  PENDING_CANCEL = 2,   // own offer being cancelled on chain
  CANCELLED = 3,
  CONFIRMED = 4,
  FAILED = 5,
};

// "PENDING_ACCEPT" ...; "UNKNOWN" for a number that names no status.
std::string_view trade_status_name(std::uint32_t status);
// ValueError "Unknown trade status: {name}".
TradeStatus trade_status_from_name(std::string_view name);
// The three statuses of a trade that is still open.
bool trade_status_is_pending(std::uint32_t status);

// One peer's answer to the trade's spend: node id as hex text, the
// MempoolInclusionStatus value, the Err name of a refusal.
using TradeSentTo = std::tuple<std::string, uint8, std::optional<std::string>>;

struct TradeRecord {
  uint32 confirmed_at_index;        // 0 until confirmed
  std::optional<uint64> accepted_at_time;  // set for taken offers
  uint64 created_at_time;           // Unix seconds
  bool is_my_offer = false;
  uint32 sent;
  Bytes offer;  // own offer, or the completed offer for a taken one (byte form)
  std::optional<Bytes> taken_offer;  // a taken offer as received (byte form)
  std::vector<Coin> coins_of_interest;
  bytes32 trade_id;  // the own offer's id, or the completed offer's
  uint32 status;     // a TradeStatus value
  std::vector<TradeSentTo> sent_to;
  MORV_STREAMABLE(TradeRecord, confirmed_at_index, accepted_at_time, created_at_time, is_my_offer, sent, offer,
                  taken_offer, coins_of_interest, trade_id, status, sent_to)

  TradeStatus trade_status() const { return static_cast<TradeStatus>(status.value()); }
  // The id of the offer the trade is about: the taken offer when there is
  // one, else the own offer. An offer's id is the id of its byte form read
  // as a spend bundle, that is the SHA-256 of those bytes.
  bytes32 offer_name() const;
  // The same record with another status (and, when `index` is not 0,
  // confirmed at it).
  TradeRecord with_status(TradeStatus new_status, std::uint32_t index) const;

  // The record's JSON with "status" by name, without "offer", and with
  // "summary" and "pending" of the taken offer when there is one, else of
  // the offer. Fails as Offer::from_bytes on a stored offer that is no
  // offer.
  Json to_json_dict_convenience() const;
  // The reverse: the status name becomes its value, "summary" and
  // "pending" are dropped and "offer" is `offer_hex` (the hex of the
  // offer's bytes). ValueError "Unknown trade status: {name}".
  static TradeRecord from_json_dict_convenience(const Json& record, std::string_view offer_hex);
  static TradeRecord from_json_dict_convenience(const Json& record) { return from_json_dict_convenience(record, ""); }
};

// {"offered", "requested", "fees", "infos"} of an offer: amounts keyed by
// "zunt" or the asset id in hex, descriptions keyed the same way.
Json offer_summary_json(const Offer& offer);

}  // namespace morv::trading

namespace morv {
MORV_STREAMABLE_EXTERN(trading::TradeRecord)
}  // namespace morv
