/*
 * Converts trade records between their stored form and the JSON shown to callers, and names their
 * statuses. Going out, the status number becomes a name and the raw offer gives way to a summary
 * computed from its bytes; coming in, those derived fields are dropped and the caller supplies the
 * offer again. Both directions edit a copy of the JSON around the plain streamable conversion.
 */
#include "morv/wallet/trading/trade_record.hpp"

#include <array>
#include <string>

#include "morv/util/errors.hpp"
#include "morv/wallet/trading/offer.hpp"

namespace morv::trading {

namespace {

// A name's position is its TradeStatus value, so "CONFIRMED" at index 4 must stay there.
constexpr std::array<std::string_view, 6> kStatusNames = {"PENDING_ACCEPT", "PENDING_CONFIRM", "PENDING_CANCEL",
                                                          "CANCELLED",      "CONFIRMED",       "FAILED"};

}  // namespace

std::string_view trade_status_name(std::uint32_t status) {
  return status < kStatusNames.size() ? kStatusNames[status] : std::string_view("UNKNOWN");
}

TradeStatus trade_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<TradeStatus>(i);
  }
  throw ValueError("Unknown trade status: " + std::string(name));
}

bool trade_status_is_pending(std::uint32_t status) {
  // Relies on the pending statuses being numbered 0 to 2, below all the others.
  return status <= static_cast<std::uint32_t>(TradeStatus::PENDING_CANCEL);
}

bytes32 TradeRecord::offer_name() const { return std_hash(taken_offer ? *taken_offer : offer); }

TradeRecord TradeRecord::with_status(TradeStatus new_status, std::uint32_t index) const {
  TradeRecord out = *this;
  out.status = uint32(static_cast<std::uint32_t>(new_status));
  // An index of 0 keeps the height already recorded: a record confirmed at 100 stays at 100.
  if (index != 0) out.confirmed_at_index = uint32(index);
  return out;
}

namespace {

Json amounts_json(const trading::KeyedAmounts& amounts) {
  JsonObject out;
  for (const auto& [key, amount] : amounts) out.set(key, Json(amount));
  return out;
}

}  // namespace

Json offer_summary_json(const Offer& offer) {
  const OfferSummary summary = offer.summary();
  JsonObject infos;
  for (const auto& [key, info] : summary.infos) infos.set(key, info.to_json());
  JsonObject out;
  out.set("offered", amounts_json(summary.offered));
  out.set("requested", amounts_json(summary.requested));
  out.set("fees", Json(offer.fees()));
  out.set("infos", std::move(infos));
  return out;
}

Json TradeRecord::to_json_dict_convenience() const {
  Json out = to_json_dict();
  JsonObject& o = out.as_object();
  // A number without a name is written as "UNKNOWN", which trade_status_from_name refuses on the
  // way back.
  o.set("status", std::string(trade_status_name(status.value())));
  const OfferPtr about = Offer::from_bytes(taken_offer ? *taken_offer : offer);
  o.set("summary", offer_summary_json(*about));
  o.set("pending", amounts_json(about->get_pending_amounts()));
  o.erase("offer");
  return out;
}

TradeRecord TradeRecord::from_json_dict_convenience(const Json& record, std::string_view offer_hex) {
  Json plain = record;
  if (!plain.is_object()) throw InvalidTypeError("object", std::string(plain.kind_name()));
  JsonObject& o = plain.as_object();
  // A status that is already a number passes through to from_json_dict unchanged.
  if (const Json* status = o.find("status"); status && status->is_string()) {
    o.set("status", static_cast<std::uint32_t>(trade_status_from_name(status->as_string())));
  }
  o.erase("summary");
  o.erase("pending");
  o.set("offer", std::string(offer_hex));
  return from_json_dict(plain);
}

}  // namespace morv::trading
