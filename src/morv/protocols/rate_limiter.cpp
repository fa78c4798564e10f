/*
 * Decides whether a message fits the limits for the current time window. Each call finds the
 * window, clears the counters if it has changed, computes the new totals and stores them only
 * after the verdict. The limits come from the table chosen by both sides' capabilities.
 */
#include "morv/protocols/rate_limiter.hpp"

#include <cmath>
#include <stdexcept>

#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& log() {
  static const Logger logger("morv.protocols.rate_limiter");
  return logger;
}

// Whether `value` exceeds `limit` scaled by percent / 100, exactly, in whole
// numbers: value > limit × percent / 100  ⇔  value × 100 > limit × percent.
bool exceeds(std::uint64_t value, std::uint64_t limit, std::uint64_t percent) {
  // The 128-bit products cannot overflow. Reaching the limit is allowed: with limit 5 at 30
  // percent, 1 passes (100 against 150) and 2 exceeds (200).
  return static_cast<unsigned __int128>(value) * 100 > static_cast<unsigned __int128>(limit) * percent;
}

}  // namespace

RateLimiter::RateLimiter(bool incoming, const async::Clock& clock, std::uint64_t reset_seconds,
                         std::uint64_t percentage_of_limit)
    : incoming_(incoming), clock_(clock), reset_seconds_(reset_seconds), percentage_(percentage_of_limit) {
  // The window number is found by dividing by this value.
  if (reset_seconds_ == 0) throw std::invalid_argument("rate limit window must be at least one second");
}

bool RateLimiter::process_msg_and_check(const Message& message, const std::vector<Capability>& our_capabilities,
                                        const std::vector<Capability>& peer_capabilities) {
  // Windows are aligned to the clock, not to the first message: with 60 seconds, time 119 is in
  // window 1 and 120 starts window 2.
  const auto window = static_cast<std::int64_t>(std::floor(clock_.unix_now() / static_cast<double>(reset_seconds_)));
  // Any change resets the counters, including a clock set back.
  if (window != window_) {
    window_ = window;
    per_kind_.fill({});
    non_tx_ = {};
  }

  const std::uint8_t id = message.type.value();
  const auto kind = message_type_from_id(id);
  if (!kind) {
    log().warning("Invalid message: {}, {} is not a valid ProtocolMessageTypes", id, id);
    return true;
  }

  const std::uint64_t size = message.data.size();
  Counter kind_new{per_kind_[id].count + 1, per_kind_[id].bytes + size};
  Counter non_tx_new = non_tx_;

  const RateLimitTable& table = get_rate_limits_to_use(our_capabilities, peer_capabilities);
  const RateLimitEntry& entry = table.entry(*kind);
  bool refused = false;
  RLSettings settings = entry.settings;
  switch (entry.category) {
    // Skips the shared totals only; the kind's own limits still apply below.
    case RateLimitCategory::tx:
      break;
    case RateLimitCategory::other:
      non_tx_new = {non_tx_.count + 1, non_tx_.bytes + size};
      refused = exceeds(non_tx_new.count, table.non_tx_freq, percentage_) ||
                exceeds(non_tx_new.bytes, table.non_tx_max_total_size, percentage_);
      break;
    case RateLimitCategory::none:
      log().warning("Message type {} not found in rate limits", message_type_name(*kind));
      settings = table.default_settings;
      break;
  }
  // The size of a single message is compared unscaled; the percentage applies to counts and
  // totals.
  refused = refused || exceeds(kind_new.count, settings.frequency, percentage_) || size > settings.max_size ||
            exceeds(kind_new.bytes, settings.total_size(), percentage_);

  // A refused incoming message has already arrived, so it still counts; a refused outgoing one
  // leaves the counters as they were.
  if (incoming_ || !refused) {
    per_kind_[id] = kind_new;
    non_tx_ = non_tx_new;
  }
  return !refused;
}

}  // namespace morv
