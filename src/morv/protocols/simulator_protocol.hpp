#pragma once
// The simulator's request to farm a block, the payload of the farm_new_block
// kind. It travels over RPC to a simulator node; a regular full node treats
// it as an invalid protocol message. A value; share freely.

#include "morv/util/streamable.hpp"

namespace morv {

struct FarmNewBlockProtocol {
  bytes32 puzzle_hash;  // reward target of the block to farm
  MORV_STREAMABLE(FarmNewBlockProtocol, puzzle_hash)
};

}  // namespace morv
