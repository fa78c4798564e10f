#pragma once
// A coin as it appears inside records: parent coin id, puzzle hash, amount
// (72 bytes). The coin-id rule belongs to the chain library and is added
// there; block records only carry coins.

#include "morv/util/streamable.hpp"

namespace morv {

struct Coin {
  bytes32 parent_coin_info;
  bytes32 puzzle_hash;
  uint64 amount;
  MORV_STREAMABLE(Coin, parent_coin_info, puzzle_hash, amount)
};

}  // namespace morv
