#pragma once
// What the mempool keeps of one spend of a bundle: the spend, whether an
// identical spend in another bundle may stand in for it, the coins it
// creates and, once known, its cost.

#include <optional>
#include <vector>

#include "morv/types/coin_spend.hpp"

namespace morv {

struct BundleCoinSpend {
  CoinSpend coin_spend;
  bool eligible_for_dedup = false;
  std::vector<Coin> additions;
  std::optional<uint64> cost;

  friend bool operator==(const BundleCoinSpend&, const BundleCoinSpend&) = default;
};

}  // namespace morv
