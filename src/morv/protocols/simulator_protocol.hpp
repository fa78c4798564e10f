#pragma once
// The simulator's requests: farming a block (also the payload of the
// farm_new_block message kind, which a regular full node treats as an
// invalid protocol message), reorganising the chain, and listing every coin.
// Values; share freely.

#include <optional>

#include "morv/util/streamable.hpp"

namespace morv {

struct FarmNewBlockProtocol {
  bytes32 puzzle_hash;  // reward target of the block to farm
  MORV_STREAMABLE(FarmNewBlockProtocol, puzzle_hash)
};

struct ReorgProtocol {
  uint32 old_index;  // fork height: blocks up to it are kept
  uint32 new_index;  // height of the new peak
  bytes32 puzzle_hash;  // reward target of the new blocks
  std::optional<bytes32> seed;  // the simulator's fixed seed when absent
  MORV_STREAMABLE(ReorgProtocol, old_index, new_index, puzzle_hash, seed)
};

struct GetAllCoinsProtocol {
  bool include_spent_coins;
  MORV_STREAMABLE(GetAllCoinsProtocol, include_spent_coins)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(FarmNewBlockProtocol, ReorgProtocol, GetAllCoinsProtocol)
}  // namespace morv
