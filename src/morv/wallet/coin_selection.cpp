/*
 * Picks the coins that pay an amount by trying cheaper answers before costlier ones. select_coins
 * filters the records, sorts what is left largest first, and looks for a single coin of the exact
 * amount before it considers sums of smaller coins. If the smaller coins hold more than enough,
 * the seeded knapsack search runs first, then the largest-first sum, then one bigger coin. The
 * helpers depend on that descending order, so the sort has to come before any of them is called.
 */
#include "morv/wallet/coin_selection.hpp"

#include <algorithm>
#include <random>
#include <string>

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/util/mt19937.hpp"

namespace morv::wallet {
namespace {

using u128 = unsigned __int128;

// std::to_string has no overload for a 128-bit integer, so the text goes through uint128.
std::string text_of(u128 v) { return uint128(v).to_string(); }

// `coins` largest first: the smallest coin of at least `target`.
std::optional<Coin> smallest_coin_over_target(u128 target, std::span<const Coin> coins) {
  // The empty test must come first, since front() needs an element. With the largest coin in
  // front, one comparison shows whether any coin reaches the target.
  if (coins.empty() || coins.front().amount.value() < target) return std::nullopt;
  // Walks from the smallest coin upwards, so the first hit is the tightest fit: for target 5 and
  // coins 9, 6, 2 it passes 2 and returns 6.
  for (auto it = coins.rbegin(); it != coins.rend(); ++it) {
    if (it->amount.value() >= target) return *it;
  }
  return std::nullopt;
}

// The largest coins, one by one, until they reach `target`.
std::optional<std::vector<Coin>> sum_largest_coins(u128 target, std::span<const Coin> coins) {
  // Taking the largest first reaches the target with the fewest coins possible: for target 10 and
  // coins 6, 3, 2 the sums are 6, 9, 11 and all three are returned. If this needs too many coins,
  // so does every other subset of the same coins.
  std::vector<Coin> out;
  u128 sum = 0;
  for (const Coin& c : coins) {
    out.push_back(c);
    sum += c.amount.value();
    if (sum >= target) return out;
  }
  return std::nullopt;
}

// The noreturn mark lets select_coins end in a call to this without a return statement after it.
[[noreturn]] void fail(std::string text) { throw ValueError(std::move(text)); }

}  // namespace

std::optional<std::vector<Coin>> knapsack_coin_algorithm(std::span<const Coin> smaller_coins, uint64 target,
                                                         uint64 max_coin_amount, std::size_t max_num_coins,
                                                         std::span<const std::uint8_t> seed) {
  const u128 goal = target.value();
  // Starting from the maximum coin amount makes it an exclusive ceiling: a sum that equals or
  // exceeds it is never stored as the best.
  u128 best_sum = max_coin_amount.value();
  std::optional<std::vector<Coin>> best;
  // Seeded once per call and shared by all rounds, so each round sees different bits while the
  // whole call stays repeatable.
  std::mt19937 gen = mt19937_from_seed(seed);

  std::vector<Coin> selected;
  std::vector<bool> taken(smaller_coins.size());
  for (int round = 0; round < kKnapsackRounds; ++round) {
    selected.clear();
    std::fill(taken.begin(), taken.end(), false);
    u128 sum = 0;
    bool target_reached = false;
    // The second pass runs when the random picks stayed below the goal; it fills up with the coins
    // that were passed over.
    for (int pass = 0; pass < 2 && !target_reached; ++pass) {
      for (std::size_t i = 0; i < smaller_coins.size(); ++i) {
        // The first pass draws one output per coin, before the size test below. Adding, dropping
        // or moving a draw shifts the bits of all later rounds and so changes which coins get
        // selected.
        const bool consider = pass == 0 ? (gen() >> 31) != 0 : !taken[i];
        if (!consider) continue;
        if (selected.size() > max_num_coins) break;
        const Coin& coin = smaller_coins[i];
        sum += coin.amount.value();
        selected.push_back(coin);
        taken[i] = true;
        if (sum == goal) return selected;
        if (sum > goal) {
          target_reached = true;
          // Worked example with goal 7 and coins 6, 5, 3, all drawn: 6 + 5 = 11 becomes the best
          // and 5 is taken back out, then 6 + 3 = 9 beats 11 and becomes the best.
          if (sum < best_sum) {
            best = selected;
            best_sum = sum;
            // Look on for a smaller excess without this coin.
            sum -= coin.amount.value();
            selected.pop_back();
            taken[i] = false;
          }
        }
      }
    }
  }
  return best;
}

std::vector<Coin> select_coins(uint128 spendable_amount, uint64 max_coin_amount,
                               std::span<const WalletCoinRecord> spendable_coins,
                               const std::unordered_map<bytes32, Coin>& unconfirmed_removals, const Logger& log,
                               uint64 amount, std::span<const Coin> exclude, uint64 min_coin_amount,
                               std::span<const uint64> excluded_coin_amounts) {
  // Sums are kept in 128 bits, so adding up many 64-bit amounts cannot wrap around.
  const u128 target = amount.value();
  if (target > spendable_amount.value()) {
    std::string text = fmt::format("Can't select amount higher than our spendable balance.  Amount: {}, spendable: {}",
                                   amount, spendable_amount);
    log.warning("{}", text);
    fail(std::move(text));
  }

  std::vector<Coin> usable;
  u128 sum = 0;
  for (const WalletCoinRecord& record : spendable_coins) {
    const Coin& coin = record.coin;
    if (unconfirmed_removals.contains(record.name())) continue;
    if (std::find(exclude.begin(), exclude.end(), coin) != exclude.end()) continue;
    if (coin.amount < min_coin_amount || coin.amount > max_coin_amount) continue;
    if (std::find(excluded_coin_amounts.begin(), excluded_coin_amounts.end(), coin.amount) !=
        excluded_coin_amounts.end())
      continue;
    usable.push_back(coin);
    sum += coin.amount.value();
  }

  // The balance test above used the caller's figure; this one uses what survived the filters,
  // which can be less.
  if (sum < target)
    fail(fmt::format("Transaction for {} is greater than spendable balance of {}. There may be other transactions "
                     "pending or our minimum coin amount is too high.",
                     amount, text_of(sum)));
  if (target == 0 && sum == 0)
    fail("No coins available to spend, you can not create a coin with an amount of 0, without already having coins.");

  // Stable, so coins of equal amount keep the order of the records and the result does not depend
  // on the sort's internals. `smaller` below inherits the descending order.
  std::stable_sort(usable.begin(), usable.end(),
                   [](const Coin& a, const Coin& b) { return a.amount.value() > b.amount.value(); });

  for (const Coin& coin : usable) {
    if (coin.amount.value() == target) return {coin};
  }

  std::vector<Coin> smaller;
  u128 smaller_sum = 0;
  for (const Coin& coin : usable) {
    if (coin.amount.value() < target) {
      smaller.push_back(coin);
      smaller_sum += coin.amount.value();
    }
  }

  // Without the test for a zero target, an amount of 0 would match the empty list and be returned
  // as a selection with no coins.
  if (smaller_sum == target && smaller.size() < kMaxCoinsPerSelection && target != 0) return smaller;

  // The dereference holds because all usable coins together reach the target, the smaller ones do
  // not, and an exact match has already returned. So at least one coin lies above the target.
  if (smaller_sum < target) return {*smallest_coin_over_target(target, usable)};

  if (smaller_sum > target) {
    const ByteSpan seed(reinterpret_cast<const std::uint8_t*>(kKnapsackSeed.data()), kKnapsackSeed.size());
    if (auto picked = knapsack_coin_algorithm(smaller, amount, max_coin_amount, kMaxCoinsPerSelection, seed))
      return *std::move(picked);
    // Reached when no round found a sum below the ceiling. The smaller coins exceed the target in
    // total, so a largest-first sum exists and just its length is in question.
    std::optional<std::vector<Coin>> largest = sum_largest_coins(target, smaller);
    if (largest && largest->size() <= kMaxCoinsPerSelection) return *std::move(largest);
    if (auto greater = smallest_coin_over_target(target, usable)) return {*greater};
    fail(fmt::format("Transaction of {} grint would use more than {} coins. Try sending a smaller amount", amount,
                     kMaxCoinsPerSelection));
  }

  // The smaller coins sum exactly to the amount but are too many (dust), or
  // the amount is 0.
  if (auto greater = smallest_coin_over_target(target, usable)) {
    log.debug("Resorted to selecting smallest coin over target due to dust.: {}", greater->to_json_dict().dump());
    return {*greater};
  }
  fail("Too many coins are required to make this transaction");
}

}  // namespace morv::wallet
