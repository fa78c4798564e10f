#pragma once
// A coin with its place in the chain: the heights of the blocks that created
// and spent it, whether it is a reward, and the creating block's timestamp.

#include "morv/types/coin.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct CoinRecord {
  Coin coin;
  uint32 confirmed_block_index;
  uint32 spent_block_index;  // 0: unspent
  bool coinbase = false;
  uint64 timestamp;  // of the confirming block
  MORV_STREAMABLE(CoinRecord, coin, confirmed_block_index, spent_block_index, coinbase, timestamp)

  bool spent() const { return spent_block_index.value() > 0; }
};

}  // namespace morv
