#pragma once
// The per-kind rate limits of peer links, in two versions. Version 1 holds
// on every link; the composition of version 2 over version 1 holds where
// both ends advertise RATE_LIMITS_V2. Immutable after first use; the tables
// are built once per process and are safe to read from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/shared_protocol.hpp"

namespace morv {

struct RLSettings {
  std::uint64_t frequency = 0;  // frames per window
  std::uint64_t max_size = 0;   // bytes of one payload
  // Bytes of all payloads of the kind per window; frequency × max_size when absent.
  std::optional<std::uint64_t> max_total_size;

  std::uint64_t total_size() const { return max_total_size ? *max_total_size : frequency * max_size; }
  friend bool operator==(const RLSettings&, const RLSettings&) = default;
};

// rate_limits_tx kinds have only their own limits; rate_limits_other kinds
// also count toward the aggregate limits of that category.
enum class RateLimitCategory { none, tx, other };

struct RateLimitEntry {
  RateLimitCategory category = RateLimitCategory::none;
  RLSettings settings;
};

struct RateLimitTable {
  RLSettings default_settings;        // for kinds with no entry
  std::uint64_t non_tx_freq = 0;      // aggregate frames per window of the other category
  std::uint64_t non_tx_max_total_size = 0;  // aggregate payload bytes per window of the other category
  std::array<RateLimitEntry, 256> entries;  // by kind id

  const RateLimitEntry& entry(ProtocolMessageTypes kind) const { return entries[static_cast<std::uint8_t>(kind)]; }
};

const RateLimitTable& rate_limits_v1();
// Version 2's own entries only (kinds it does not list have category none).
const RateLimitTable& rate_limits_v2();

// Version 2 over version 1: a kind takes version 2's entry where version 2
// lists it, else its version 1 entry.
RateLimitTable compose_rate_limits(const RateLimitTable& v1, const RateLimitTable& v2);

// The composed table when both lists hold RATE_LIMITS_V2, else version 1.
const RateLimitTable& get_rate_limits_to_use(const std::vector<Capability>& ours,
                                             const std::vector<Capability>& theirs);

}  // namespace morv
