#pragma once
// A coin with its place in the chain: the heights of the blocks that created
// and spent it, whether it is a reward, and the creating block's timestamp.

#include "morv/types/coin.hpp"
#include "morv/types/coin_state.hpp"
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
  bytes32 name() const { return coin.name(); }
  // The spent height only when spent; the created height absent exactly when
  // both the confirmed height and the timestamp are 0 (a genesis coin has
  // height 0 and a timestamp).
  CoinState coin_state() const {
    CoinState state{.coin = coin, .spent_height = std::nullopt, .created_height = std::nullopt};
    if (spent()) state.spent_height = spent_block_index;
    if (confirmed_block_index.value() != 0 || timestamp.value() != 0) state.created_height = confirmed_block_index;
    return state;
  }
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(CoinRecord)
}  // namespace morv
