#pragma once
// Coin selection: which of a wallet's coins pay an amount, with as little
// change and as few coins as it can, the same way on every call (the
// knapsack's generator is seeded afresh from fixed bytes each time). Pure
// functions; thread-safe.
//
// Every failure is a ValueError whose text reaches the user:
//   "Can't select amount higher than our spendable balance.  Amount: {a}, spendable: {s}"
//   "Transaction for {a} is greater than spendable balance of {sum}. There may be other
//    transactions pending or our minimum coin amount is too high."
//   "No coins available to spend, you can not create a coin with an amount of 0, without
//    already having coins."
//   "Transaction of {a} grint would use more than 500 coins. Try sending a smaller amount"
//   "Too many coins are required to make this transaction"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morv/types/coin.hpp"
#include "morv/util/log.hpp"
#include "morv/wallet/wallet_coin_record.hpp"

namespace morv::wallet {

// Coins one selection takes at most (the knapsack may end a pass at one
// more, see knapsack_coin_algorithm).
inline constexpr std::size_t kMaxCoinsPerSelection = 500;
// Selections the knapsack tries.
inline constexpr int kKnapsackRounds = 1000;
// The knapsack generator's seed.
inline constexpr std::string_view kKnapsackSeed = "knapsack seed";

// The coins that pay `amount`, in the order picked. The usable coins are
// `spendable_coins` in their order, less those being spent by pending
// transactions (`unconfirmed_removals`, by coin id), those in `exclude`,
// those outside [min_coin_amount, max_coin_amount] and those of an excluded
// amount. Logs the first failure as a warning and the dust fallback at
// debug level on `log`.
std::vector<Coin> select_coins(uint128 spendable_amount, uint64 max_coin_amount,
                               std::span<const WalletCoinRecord> spendable_coins,
                               const std::unordered_map<bytes32, Coin>& unconfirmed_removals, const Logger& log,
                               uint64 amount, std::span<const Coin> exclude = {}, uint64 min_coin_amount = uint64(0),
                               std::span<const uint64> excluded_coin_amounts = {});

// Random subsets of `smaller_coins` (all below `target`, largest first)
// over kKnapsackRounds rounds: the first subset that sums to `target`
// exactly, else the one with the smallest sum above it, if that sum is
// below `max_coin_amount`; nothing when none is. Each round makes up to two
// passes: the first takes each coin when the next random bit is 1, the
// second every coin not taken yet; a pass ends once the subset holds more
// than `max_num_coins` coins. A random bit is the top bit of the next
// 32-bit output of an MT19937 seeded from `seed` (mt19937_from_seed).
std::optional<std::vector<Coin>> knapsack_coin_algorithm(std::span<const Coin> smaller_coins, uint64 target,
                                                         uint64 max_coin_amount, std::size_t max_num_coins,
                                                         std::span<const std::uint8_t> seed);

}  // namespace morv::wallet
