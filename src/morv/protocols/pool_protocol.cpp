/*
 * Derives a token from the clock and accepts tokens close to the current one.
 */
#include "morv/protocols/pool_protocol.hpp"

#include <cmath>

#include "morv/util/errors.hpp"

namespace morv {

uint64 get_current_authentication_token(uint8 timeout, const async::Clock& clock) {
  if (timeout.value() == 0) throw ValueError("authentication token timeout must be at least one minute");
  const auto minutes = static_cast<std::uint64_t>(std::floor(clock.unix_now() / 60.0));
  // At 1,000,000 seconds and timeout 5: 16666 whole minutes, token 3333.
  return uint64(minutes / timeout.value());
}

bool validate_authentication_token(uint64 token, uint8 timeout, const async::Clock& clock) {
  const std::uint64_t current = get_current_authentication_token(timeout, clock).value();
  const std::uint64_t t = token.value();
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping. Timeout 5
  // accepts 3328 to 3338 around 3333.
  const std::uint64_t distance = t > current ? t - current : current - t;
  return distance <= timeout.value();
}

}  // namespace morv
