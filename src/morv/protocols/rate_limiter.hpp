#pragma once
// RateLimiter: counts the frames of one direction of one peer link per
// one-minute window aligned to Unix time, and refuses a frame that would
// break its kind's limits or the aggregate limits of the other category
// (rate_limits.hpp). Not thread-safe: each connection owns two and uses them
// from its event loop.

#include <array>
#include <cstdint>
#include <vector>

#include "morv/async/clock.hpp"
#include "morv/protocols/rate_limits.hpp"
#include "morv/protocols/shared_protocol.hpp"

namespace morv {

class RateLimiter {
 public:
  // `incoming`: refused frames are still counted (they arrived); an outgoing
  // limiter counts only what it lets pass (a refused frame is not sent).
  // `percentage_of_limit` scales frequencies and total sizes, never max_size.
  // The clock must outlive the limiter.
  explicit RateLimiter(bool incoming, const async::Clock& clock = async::system_clock(),
                       std::uint64_t reset_seconds = 60, std::uint64_t percentage_of_limit = 100);

  // True when the frame may pass. Kind ids that are no message kind pass
  // uncounted.
  bool process_msg_and_check(const Message& message, const std::vector<Capability>& our_capabilities,
                             const std::vector<Capability>& peer_capabilities);

  std::uint64_t percentage_of_limit() const { return percentage_; }

 private:
  struct Counter {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
  };

  bool incoming_;
  const async::Clock& clock_;
  std::uint64_t reset_seconds_;
  std::uint64_t percentage_;
  std::int64_t window_ = -1;
  std::array<Counter, 256> per_kind_{};
  Counter non_tx_{};
};

}  // namespace morv
