#pragma once
// A coin spend: the coin, the puzzle it is locked by (revealed) and the
// solution it is spent with. SpendInfo is the same pair without the coin.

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

struct SpendInfo {
  SerializedProgram puzzle;
  SerializedProgram solution;
  MORV_STREAMABLE(SpendInfo, puzzle, solution)
};

}  // namespace morv
