/*
 * Estimates how much a wallet can send at once by pricing each coin's spend at one measured cost.
 * Coins are sorted largest first, a sample spend is run for its cost, and amounts are then added
 * until another coin would pass the block share. The measurement must succeed before the sum is
 * asked for, which otherwise throws.
 */
#include "morv/wallet/state/max_send.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/consensus/name_puzzle_conditions.hpp"
#include "morv/full_node/block_generator.hpp"
#include "morv/util/err.hpp"

namespace morv::wallet {

void MaxSendAmount::order(std::vector<WalletCoinRecord>& spendable) {
  std::stable_sort(spendable.begin(), spendable.end(), [](const WalletCoinRecord& a, const WalletCoinRecord& b) {
    return a.coin.amount > b.coin.amount;
  });
}

uint64 MaxSendAmount::measure(const SpendBundle& single_coin_spend, const ConsensusConstants& constants) {
  const NPCResult result =
      get_name_puzzle_conditions(simple_solution_generator(single_coin_spend.coin_spends),
                                 static_cast<std::uint64_t>(constants.MAX_BLOCK_COST_ZOBU.value()), true, uint32(0),
                                 constants);
  if (result.error) {
    throw std::runtime_error(
        fmt::format("the single-send spend does not run: {}", err_name(static_cast<Err>(result.error->value()))));
  }
  cost_of_single_tx_ = result.cost;
  return result.cost;
}

uint128 MaxSendAmount::amount(const std::vector<WalletCoinRecord>& ordered, const ConsensusConstants& constants) const {
  if (!cost_of_single_tx_) throw std::logic_error("the single-coin spend has not been measured");
  // Compare fraction * cost with the whole block's cost, so that the
  // fraction is never truncated.
  const u128 single = cost_of_single_tx_->value();
  const u128 max_cost = static_cast<u128>(constants.MAX_BLOCK_COST_ZOBU.value());
  u128 current_cost = 0;
  u128 total = 0;
  for (const WalletCoinRecord& record : ordered) {
    current_cost += single;
    total += record.coin.amount.value();
    // Asks whether one more coin would fit. With fraction 5, block cost 100 and single cost 6, the
    // third coin gives 5 * 24 = 120 and ends the sum at three coins.
    if (block_fraction_ * (current_cost + single) > max_cost) break;
  }
  return uint128(total);
}

}  // namespace morv::wallet
