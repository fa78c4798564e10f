#pragma once
// The state a plot NFT (pooling singleton) carries on chain, and the state
// the pooling wallet derives from its spends. Immutable values; pure
// functions.

#include <cstdint>
#include <optional>
#include <string>

#include "morv/crypto/bls/elements.hpp"
#include "morv/types/coin.hpp"
#include "morv/types/program.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/util/streamable.hpp"

namespace morv::pools {

enum class PoolSingletonState : std::uint8_t {
  SELF_POOLING = 1,     // rewards go to the owner's own puzzle hash
  LEAVING_POOL = 2,     // waiting out the relative lock height
  FARMING_TO_POOL = 3,  // rewards go to a pool
};

// The member name of a state value ("SELF_POOLING"), or its number.
std::string pool_singleton_state_name(std::uint8_t state);

// The bytes put on chain: 1 + 1 + 32 + 48 fixed bytes, then an optional URL
// (presence byte, 4-byte length, UTF-8), then a 4-byte lock.
struct PoolState {
  uint8 version;
  uint8 state;                // a PoolSingletonState value
  bytes32 target_puzzle_hash;  // the pool's, or the owner's own when self-pooling
  bls::G1Element owner_pubkey;
  std::optional<std::string> pool_url;  // empty or absent when self-pooling
  uint32 relative_lock_height;          // 0 when self-pooling
  MORV_STREAMABLE(PoolState, version, state, target_puzzle_hash, owner_pubkey, pool_url, relative_lock_height)
};

// A version-1 state; ValueError "state {state} is not a valid
// PoolSingletonState," for a state outside the enumeration.
PoolState create_pool_state(std::uint8_t state, const bytes32& target_puzzle_hash, const bls::G1Element& owner_pubkey,
                            std::optional<std::string> pool_url, std::uint32_t relative_lock_height);

// The initial state a launch request asks for. "state" is a member name;
// SELF_POOLING targets `owner_puzzle_hash` with an empty URL and lock 0;
// FARMING_TO_POOL reads "target_puzzle_hash" (hex), "pool_url" and
// "relative_lock_height". Anything else is ValueError "Initial state must
// be SELF_POOLING or FARMING_TO_POOL".
PoolState initial_pool_state_from_dict(const Json& request, const bls::G1Element& owner_pubkey,
                                       const bytes32& owner_puzzle_hash);

// Derived from the singleton's spends; never on chain.
struct PoolWalletInfo {
  PoolState current;
  std::optional<PoolState> target;  // the state the wallet is moving to
  Coin launcher_coin;
  bytes32 launcher_id;
  bytes32 p2_singleton_puzzle_hash;
  Program current_inner;  // the current inner puzzle
  bytes32 tip_singleton_coin_id;
  uint32 singleton_block_height;  // height of the last spend that carried a state
  MORV_STREAMABLE(PoolWalletInfo, current, target, launcher_coin, launcher_id, p2_singleton_puzzle_hash,
                  current_inner, tip_singleton_coin_id, singleton_block_height)
};

}  // namespace morv::pools

namespace morv {
MORV_STREAMABLE_EXTERN(pools::PoolState, pools::PoolWalletInfo)
}  // namespace morv
