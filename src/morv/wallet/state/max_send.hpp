#pragma once
// The most a wallet can send in one transaction: its spendable coins,
// largest first, as many as fit when every coin's spend costs what one
// measured single-coin spend of the wallet costs and all of them stay under
// a fraction of a block's cost. Each wallet kind measures its own spend once
// and picks its fraction (kStandardMaxSendBlockFraction,
// kTokenMaxSendBlockFraction).

#include <cstdint>
#include <optional>
#include <vector>

#include "morv/consensus/constants.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/ints.hpp"
#include "morv/wallet/wallet_coin_record.hpp"

namespace morv::wallet {

// A standard wallet's sends stay under a fifth of a block, a token
// wallet's (dearer spends) under half of one.
inline constexpr unsigned kStandardMaxSendBlockFraction = 5;
inline constexpr unsigned kTokenMaxSendBlockFraction = 2;

class MaxSendAmount {
 public:
  explicit MaxSendAmount(unsigned block_fraction) : block_fraction_(block_fraction) {}

  // Orders the coins largest first, the order the sum takes them in; the
  // first is the one to measure with.
  static void order(std::vector<WalletCoinRecord>& spendable);

  std::optional<uint64> cost_of_single_tx() const { return cost_of_single_tx_; }
  // Runs the bundle's spends as a block would under mempool rules and keeps
  // their cost; std::runtime_error when they do not run.
  uint64 measure(const SpendBundle& single_coin_spend, const ConsensusConstants& constants);
  // The total of the ordered coins that fit; needs a measured cost.
  uint128 amount(const std::vector<WalletCoinRecord>& ordered, const ConsensusConstants& constants) const;

 private:
  unsigned block_fraction_;
  std::optional<uint64> cost_of_single_tx_;
};

}  // namespace morv::wallet
