#pragma once
// Records of the chain library: coin states for light clients and the
// conditions that a block generator's spends produce (docs/puzzle-vm.md,
// "Conditions"). Immutable values; share them freely between threads.

#include <optional>
#include <tuple>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/types/coin_state.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct RespondToPhUpdates {
  std::vector<bytes32> puzzle_hashes;
  uint32 min_height;
  std::vector<CoinState> coin_states;
  MORV_STREAMABLE(RespondToPhUpdates, puzzle_hashes, min_height, coin_states)
};

// Spend flag: the spend signs nothing, so a duplicate of it may be dropped
// from a block without breaking the aggregate signature.
inline constexpr std::uint32_t ELIGIBLE_FOR_DEDUP = 0x0001;

// What one spend of a generator asks for.
struct Spend {
  bytes32 coin_id;
  bytes32 puzzle_hash;
  std::optional<uint32> height_relative;
  std::optional<uint64> seconds_relative;
  std::optional<uint32> before_height_relative;
  std::optional<uint64> before_seconds_relative;
  std::optional<uint32> birth_height;
  std::optional<uint64> birth_seconds;
  // (puzzle hash, amount, hint) of every CREATE_COIN, in output order.
  std::vector<std::tuple<bytes32, uint64, std::optional<Bytes>>> create_coin;
  // (public key, message) of every AGG_SIG_ME, in output order.
  std::vector<std::tuple<bytes48, Bytes>> agg_sig_me;
  uint32 flags;
  MORV_STREAMABLE(Spend, coin_id, puzzle_hash, height_relative, seconds_relative, before_height_relative,
                  before_seconds_relative, birth_height, birth_seconds, create_coin, agg_sig_me, flags)
};

// What all spends of a generator ask for together, and what they cost.
struct SpendBundleConditions {
  std::vector<Spend> spends;
  uint64 reserve_fee;
  uint32 height_absolute;
  uint64 seconds_absolute;
  std::optional<uint32> before_height_absolute;
  std::optional<uint64> before_seconds_absolute;
  std::vector<std::tuple<bytes48, Bytes>> agg_sig_unsafe;
  uint64 cost;
  MORV_STREAMABLE(SpendBundleConditions, spends, reserve_fee, height_absolute, seconds_absolute,
                  before_height_absolute, before_seconds_absolute, agg_sig_unsafe, cost)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(RespondToPhUpdates, Spend, SpendBundleConditions)
}  // namespace morv
