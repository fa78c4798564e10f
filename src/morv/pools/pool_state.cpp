/*
 * Names, checks and creates PoolState values; the launch-request path also ends in
 * create_pool_state, so the version and the range check apply to it too.
 */
#include "morv/pools/pool_state.hpp"

#include <fmt/format.h>

#include "morv/protocols/pool_protocol.hpp"
#include "morv/util/errors.hpp"

namespace morv::pools {

std::string pool_singleton_state_name(std::uint8_t state) {
  switch (static_cast<PoolSingletonState>(state)) {
    case PoolSingletonState::SELF_POOLING: return "SELF_POOLING";
    case PoolSingletonState::LEAVING_POOL: return "LEAVING_POOL";
    case PoolSingletonState::FARMING_TO_POOL: return "FARMING_TO_POOL";
  }
  // Reached for values outside the enumeration, so 7 gives "7".
  return std::to_string(state);
}

PoolState create_pool_state(std::uint8_t state, const bytes32& target_puzzle_hash, const bls::G1Element& owner_pubkey,
                            std::optional<std::string> pool_url, std::uint32_t relative_lock_height) {
  // The range test works because the enumerators run from 1 to 3 without a gap: 0 and 4 are
  // refused. A new state must extend the run and move the bound.
  if (state < static_cast<std::uint8_t>(PoolSingletonState::SELF_POOLING) ||
      state > static_cast<std::uint8_t>(PoolSingletonState::FARMING_TO_POOL)) {
    throw ValueError(fmt::format("state {} is not a valid PoolSingletonState,", state));
  }
  return PoolState{uint8(POOL_PROTOCOL_VERSION), uint8(state), target_puzzle_hash, owner_pubkey,
                   std::move(pool_url), uint32(relative_lock_height)};
}

PoolState initial_pool_state_from_dict(const Json& request, const bls::G1Element& owner_pubkey,
                                       const bytes32& owner_puzzle_hash) {
  const Json* state_value = request.is_object() ? request.find("state") : nullptr;
  const std::string state = state_value != nullptr && state_value->is_string() ? state_value->as_string() : "";
  if (state == "SELF_POOLING") {
    return create_pool_state(static_cast<std::uint8_t>(PoolSingletonState::SELF_POOLING), owner_puzzle_hash,
                             owner_pubkey, std::string(), 0);
  }
  if (state == "FARMING_TO_POOL") {
    return create_pool_state(static_cast<std::uint8_t>(PoolSingletonState::FARMING_TO_POOL),
                             bytes32::from_hexstr(request.at("target_puzzle_hash").as_string()), owner_pubkey,
                             request.at("pool_url").as_string(),
                             request.at("relative_lock_height").as_int<uint32>().value());
  }
  // LEAVING_POOL also ends here, although create_pool_state would accept it: a singleton cannot be
  // launched in that state.
  throw ValueError("Initial state must be SELF_POOLING or FARMING_TO_POOL");
}

}  // namespace morv::pools
