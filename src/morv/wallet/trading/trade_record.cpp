#include "morv/wallet/trading/trade_record.hpp"

#include <array>
#include <string>

#include "morv/util/errors.hpp"

namespace morv::trading {

namespace {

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
  return status <= static_cast<std::uint32_t>(TradeStatus::PENDING_CANCEL);
}

bytes32 TradeRecord::offer_name() const { return std_hash(taken_offer ? *taken_offer : offer); }

TradeRecord TradeRecord::with_status(TradeStatus new_status, std::uint32_t index) const {
  TradeRecord out = *this;
  out.status = uint32(static_cast<std::uint32_t>(new_status));
  if (index != 0) out.confirmed_at_index = uint32(index);
  return out;
}

}  // namespace morv::trading
