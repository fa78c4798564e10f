#pragma once
// A coin with the heights at which it was created and spent, when known: what
// light clients are told about a coin.

#include <optional>

#include "morv/types/coin.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct CoinState {
  Coin coin;
  std::optional<uint32> spent_height;
  std::optional<uint32> created_height;
  MORV_STREAMABLE(CoinState, coin, spent_height, created_height)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(CoinState)
}  // namespace morv
