#pragma once
// A coin spend: the coin, the puzzle it is locked by (revealed) and the
// solution it is spent with. SpendInfo is the same pair without the coin.

#include <utility>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/types/serialized_program.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct CoinSpend {
  Coin coin;
  SerializedProgram puzzle_reveal;
  SerializedProgram solution;
  MORV_STREAMABLE(CoinSpend, coin, puzzle_reveal, solution)
};

// The coins a spend creates, in condition order, and what computing them
// cost: the puzzle's run (flags 0, limited to `max_cost`) plus the fixed
// ConditionCost of every AGG_SIG_ME, AGG_SIG_UNSAFE and CREATE_COIN. Before
// each condition is looked at, a cost so far above `max_cost` is
// ValidationError BLOCK_COST_EXCEEDS_MAX "compute_additions() for CoinSpend"
// (so the last condition's cost may take the total past the limit; callers
// that add spends up check the sum). A failed run throws EvalError; a
// CREATE_COIN without a 32-byte puzzle hash and an amount that fits uint64
// is a ValueError. Items of the output that are not conditions are skipped.
// The default limit is the default network's block cost limit.
std::pair<std::vector<Coin>, Cost> compute_additions_with_cost(const CoinSpend& coin_spend,
                                                               Cost max_cost = INFINITE_COST);
std::vector<Coin> compute_additions(const CoinSpend& coin_spend, Cost max_cost = INFINITE_COST);

struct SpendInfo {
  SerializedProgram puzzle;
  SerializedProgram solution;
  MORV_STREAMABLE(SpendInfo, puzzle, solution)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(CoinSpend, SpendInfo)
}  // namespace morv
