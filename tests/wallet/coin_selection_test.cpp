/*
 * Checks which coins are chosen to cover an amount, and which error is raised when none can be.
 * Helpers turn plain lists of amounts into coin records, run the selection and turn the chosen
 * coins back into amounts, so a case reads as numbers in and numbers out. The expected lists are
 * compared in order as well as content, which needs the selection to give the same answer on every
 * run. Later tests call the selection directly, to pass a balance that differs from the coins' sum
 * or to shut out certain coins.
 */
#include "morv/wallet/coin_selection.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "morv/util/errors.hpp"
#include "support/log_capture.hpp"

namespace morv::wallet {
namespace {

const Logger& test_log() {
  static const Logger l("morv.wallet.coin_selection_test");
  return l;
}

// The serial goes into the first four bytes of the parent, lowest byte first, so 0x0102 gives 02
// 01 00 00. Coins of equal amount thus keep different ids, which the lists of dust need.
Coin coin_of(std::uint64_t amount, std::uint32_t serial) {
  std::array<std::uint8_t, 32> parent{};
  for (int i = 0; i < 4; ++i) parent[i] = static_cast<std::uint8_t>(serial >> (8 * i));
  return Coin{bytes32(parent), bytes32(), uint64(amount)};
}

std::vector<WalletCoinRecord> records_of(const std::vector<std::uint64_t>& amounts) {
  std::vector<WalletCoinRecord> out;
  for (std::uint32_t i = 0; i < amounts.size(); ++i) {
    WalletCoinRecord r;
    r.coin = coin_of(amounts[i], i);
    r.confirmed_block_height = uint32(1);
    r.wallet_id = uint32(1);
    out.push_back(r);
  }
  return out;
}

std::vector<std::uint64_t> amounts_of(const std::vector<Coin>& coins) {
  std::vector<std::uint64_t> out;
  for (const Coin& c : coins) out.push_back(c.amount.value());
  return out;
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The balance passed is the exact sum of the coins, and the largest 64-bit value as maximum coin
// amount leaves no coin out. The amounts must add up to less than 2^64, or the sum would wrap.
std::vector<std::uint64_t> select(const std::vector<std::uint64_t>& amounts, std::uint64_t amount) {
  const auto records = records_of(amounts);
  const std::uint64_t total = std::accumulate(amounts.begin(), amounts.end(), std::uint64_t{0});
  return amounts_of(select_coins(uint128(total), uint64(kMax), records, {}, test_log(), uint64(amount)));
}

// Only a ValueError becomes text; another exception leaves the helper and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(CoinSelection, PicksInOrder) {
  using A = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    A coins;
    std::uint64_t amount;
    A expected;
  } cases[] = {
      {"exact match", {5, 3, 2}, 5, {5}},
      {"smaller coins over the amount: the knapsack's best", {4, 3}, 5, {4, 3}},
      {"smaller coins sum exactly", {10, 2, 1}, 3, {2, 1}},
      {"smaller coins fall short: the smallest coin over", {10, 1}, 3, {10}},
      {"amount 0: the smallest coin", {7, 4}, 0, {4}},
      {"knapsack exact subset", {3, 40, 6, 35, 10, 30, 25, 20, 15}, 51, {35, 10, 6}},
      {"knapsack, later round", {41, 37, 29, 23, 19, 13, 11, 7}, 50, {19, 13, 11, 7}},
      {"knapsack, least excess", {41, 37, 29, 23, 19}, 50, {29, 23}},
  };
  // In the knapsack rows 35 + 10 + 6 is exactly 51 and 19 + 13 + 11 + 7 exactly 50. In the last
  // row no subset gives 50, and 29 + 23 = 52 has the least excess. The first row shows a single
  // exact coin taken before 3 + 2.
  for (const Case& c : cases) {
    EXPECT_EQ(select(c.coins, c.amount), c.expected) << c.name;
    // A second run must repeat the choice, so no random state may carry over between calls.
    EXPECT_EQ(select(c.coins, c.amount), c.expected) << c.name << " (again)";
  }
}

TEST(CoinSelection, KnapsackBoundsAndStartingSum) {
  std::vector<Coin> coins;
  for (std::uint64_t a : {41, 37, 29, 23, 19}) coins.push_back(coin_of(a, static_cast<std::uint32_t>(a)));
  const ByteSpan seed(reinterpret_cast<const std::uint8_t*>(kKnapsackSeed.data()), kKnapsackSeed.size());
  // The best excess (52) must stay below the starting bound.
  EXPECT_FALSE(knapsack_coin_algorithm(coins, uint64(50), uint64(52), 500, seed));
  // The same sum of 52 was turned down with a bound of 52 and is accepted with 53, so the
  // comparison is strict.
  EXPECT_EQ(amounts_of(*knapsack_coin_algorithm(coins, uint64(50), uint64(53), 500, seed)),
            (std::vector<std::uint64_t>{29, 23}));

  // A pass ends once the selection holds more than the bound, so 501
  // coins can come back.
  EXPECT_EQ(select(std::vector<std::uint64_t>(2000, 2), 1001).size(), 501u);
  // Coins of 2 need 500 pieces to reach 999, with an excess of 1, while 1001 needs 501.
  EXPECT_EQ(select(std::vector<std::uint64_t>(2000, 2), 999).size(), 500u);
}

TEST(CoinSelection, DustFallsBackToOneLargerCoin) {
  // Capturing from DEBUG upwards keeps the message about dust from being filtered out.
  testing::LogCapture logs(LogLevel::DEBUG);
  std::vector<std::uint64_t> dust(500, 1);
  // 500 smaller coins sum exactly to the amount: too many.
  dust.push_back(1000);
  EXPECT_EQ(select(dust, 500), std::vector<std::uint64_t>{1000});
  bool logged = false;
  for (const std::string& m : logs.messages())
    logged |= m.starts_with("Resorted to selecting smallest coin over target due to dust.: ");
  EXPECT_TRUE(logged);
}

TEST(CoinSelection, Failures) {
  const auto records = records_of({5, 3});
  testing::LogCapture logs;
  // The records hold only 8, but this check looks at the balance passed in, here 10.
  EXPECT_EQ(error_of([&] { select_coins(uint128(10), uint64(kMax), records, {}, test_log(), uint64(11)); }),
            "Can't select amount higher than our spendable balance.  Amount: 11, spendable: 10");
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], "Can't select amount higher than our spendable balance.  Amount: 11, spendable: 10");

  // A stated balance of 100 lets the amount past the first check, and the sum of the usable coins,
  // 5 + 3, then falls short of 9.
  EXPECT_EQ(error_of([&] { select_coins(uint128(100), uint64(kMax), records, {}, test_log(), uint64(9)); }),
            "Transaction for 9 is greater than spendable balance of 8. There may be other transactions pending or "
            "our minimum coin amount is too high.");
  // Zero is not above a balance of zero, so an empty wallet needs an error of its own.
  EXPECT_EQ(error_of([&] { select_coins(uint128(0), uint64(kMax), {}, {}, test_log(), uint64(0)); }),
            "No coins available to spend, you can not create a coin with an amount of 0, without already having "
            "coins.");
  EXPECT_EQ(error_of([] { select(std::vector<std::uint64_t>(1000, 1), 600); }),
            "Transaction of 600 grint would use more than 500 coins. Try sending a smaller amount");
  // Exactly 500 coins do not exceed the limit named in the previous message, yet 500 smaller coins
  // are too many. Unlike in the dust test, there is no larger coin to fall back to.
  EXPECT_EQ(error_of([] { select(std::vector<std::uint64_t>(500, 1), 500); }),
            "Too many coins are required to make this transaction");
}

TEST(CoinSelection, UnusableCoinsAreLeftOut) {
  const auto records = records_of({100, 50, 20, 10, 5});
  const auto pick = [&](const std::unordered_map<bytes32, Coin>& removals, std::vector<Coin> exclude,
                        std::uint64_t min, std::uint64_t max, std::vector<uint64> excluded_amounts) {
    // The balance stays at 185, the sum of all five coins, whatever is shut out, so only the
    // filters change the result.
    return amounts_of(select_coins(uint128(185), uint64(max), records, removals, test_log(), uint64(15), exclude,
                                   uint64(min), excluded_amounts));
  };
  using A = std::vector<std::uint64_t>;
  EXPECT_EQ(pick({}, {}, 0, kMax, {}), (A{10, 5}));
  // Without the 10, the smaller coins hold just 5 of the 15 needed, so the smallest coin above the
  // amount, 20, is taken. The next two cases lose the 5 instead and end the same way.
  EXPECT_EQ(pick({{records[3].name(), records[3].coin}}, {}, 0, kMax, {}), (A{20}));
  EXPECT_EQ(pick({}, {records[4].coin}, 0, kMax, {}), (A{20}));
  EXPECT_EQ(pick({}, {}, 6, kMax, {}), (A{20}));
  EXPECT_EQ(pick({}, {}, 0, 15, {}), (A{10, 5}));
  // Excluded amounts strike out both the 10 and the 20, so the fallback moves up to 50.
  EXPECT_EQ(pick({}, {}, 0, kMax, {uint64(10), uint64(20)}), (A{50}));
  EXPECT_EQ(error_of([&] { pick({}, {}, 0, 9, {}); }),
            "Transaction for 15 is greater than spendable balance of 5. There may be other transactions pending or "
            "our minimum coin amount is too high.");
}

}  // namespace
}  // namespace morv::wallet
