// Coins created by spends and bundles, fees, ephemeral coins and the cost
// limit; coin states of coin records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/types/coin_record.hpp"
#include "morv/types/coin_spend.hpp"
#include "morv/types/spend_bundle.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/vm/text_form.hpp"

namespace morv {
namespace {

Program P(std::string_view text) {
  vm::Allocator a;
  return Program::copy_of(a, vm::assemble(a, text));
}

const std::string kPh = "0x" + std::string(64, 'a');
const bytes32 kPhBytes(Bytes(32, 0xaa));

// A coin locked by (q . conditions): any solution returns the conditions.
CoinSpend spend_returning(const std::string& conditions, const bytes32& parent, std::uint64_t amount) {
  const Program puzzle = P("(q . " + conditions + ")");
  const Coin coin{parent, bytes32(puzzle.get_tree_hash()), uint64(amount)};
  return CoinSpend{coin, SerializedProgram::from_program(puzzle), SerializedProgram()};
}

CoinSpend spend_returning(const std::string& conditions, std::uint64_t amount = 1000) {
  return spend_returning(conditions, bytes32(Bytes(32, 0x01)), amount);
}

TEST(CoinRecordTest, NameAndCoinState) {
  const Coin coin{bytes32(Bytes(32, 0x11)), kPhBytes, uint64(5)};
  struct Case {
    std::uint32_t confirmed, spent;
    std::uint64_t timestamp;
    std::optional<std::uint32_t> created_height, spent_height;
  };
  const Case cases[] = {
      {0, 0, 0, std::nullopt, std::nullopt},  // nothing known
      {0, 0, 1600000000, 0, std::nullopt},    // a genesis coin
      {7, 0, 1600000000, 7, std::nullopt},
      {7, 9, 1600000000, 7, 9},
      {0, 3, 0, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    const CoinRecord r{coin, uint32(c.confirmed), uint32(c.spent), false, uint64(c.timestamp)};
    EXPECT_EQ(r.name(), coin.name());
    const CoinState s = r.coin_state();
    EXPECT_EQ(s.coin, coin);
    EXPECT_EQ(s.created_height, c.created_height ? std::optional(uint32(*c.created_height)) : std::nullopt)
        << c.confirmed << " " << c.timestamp;
    EXPECT_EQ(s.spent_height, c.spent_height ? std::optional(uint32(*c.spent_height)) : std::nullopt) << c.spent;
  }
}

TEST(ComputeAdditions, CreateCoinAmountsAndArguments) {
  struct Case {
    std::string amount;  // the second argument of CREATE_COIN
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0x00ff", 255},
      {"0xff", std::nullopt},  // -1
      {"0x00ffffffffffffffff", UINT64_MAX},
      {"0x010000000000000000", std::nullopt},  // 2^64
      {"()", 0},
      {"0x0000000000000000000005", 5},  // leading zeros are only a longer form
  };
  for (const Case& c : cases) {
    const CoinSpend spend = spend_returning("((51 " + kPh + " " + c.amount + "))");
    if (!c.expected) {
      EXPECT_THROW(compute_additions(spend), ValueError) << c.amount;
      continue;
    }
    const std::vector<Coin> coins = compute_additions(spend);
    ASSERT_EQ(coins.size(), 1u) << c.amount;
    EXPECT_EQ(coins[0], (Coin{spend.coin.name(), kPhBytes, uint64(*c.expected)})) << c.amount;
  }
  // The puzzle hash must be 32 bytes and both arguments atoms that are there.
  const std::vector<std::string> malformed = {"((51 0xaaaa 1))", "((51 " + kPh + "))", "((51 " + kPh + " (1)))",
                                              "((51))"};
  for (const std::string& bad : malformed) {
    EXPECT_THROW(compute_additions(spend_returning(bad)), ValueError) << bad;
  }
  // Other conditions and items that are no conditions are passed over; extra
  // arguments (a hint) do not matter; order is kept.
  const CoinSpend mixed = spend_returning("((60 \"hi\") (51 " + kPh + " 1 (0xbeef)) 7 ((51)) (0x3333 1) (51 " + kPh +
                                          " 2))");
  const std::vector<Coin> coins = compute_additions(mixed);
  ASSERT_EQ(coins.size(), 2u);
  EXPECT_EQ(coins[0].amount, 1u);
  EXPECT_EQ(coins[1].amount, 2u);
}

TEST(ComputeAdditions, CostOfConditionsAndTheLimit) {
  const CoinSpend nothing = spend_returning("()");
  const Cost run = compute_additions_with_cost(nothing).second;
  const CoinSpend spend = spend_returning("((51 " + kPh + " 1) (50 0x" + std::string(96, 'b') + " \"m\") (51 " + kPh +
                                          " 2))");
  const Cost run2 = spend.puzzle_reveal.run_with_cost(INFINITE_COST, {spend.solution}).first;
  EXPECT_EQ(run, nothing.puzzle_reveal.run_with_cost(INFINITE_COST, {nothing.solution}).first);
  const auto [coins, cost] = compute_additions_with_cost(spend);
  EXPECT_EQ(coins.size(), 2u);
  EXPECT_EQ(cost, run2 + 2 * 1'800'000 + 1'200'000);

  // The limit is checked before each condition: reaching it before the last
  // one passes (and the last one's cost still counts), passing it fails.
  const Cost before_last = run2 + 1'800'000 + 1'200'000;
  EXPECT_EQ(compute_additions_with_cost(spend, before_last).second, cost);
  try {
    compute_additions_with_cost(spend, before_last - 1);
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.code(), Err::BLOCK_COST_EXCEEDS_MAX);
    EXPECT_EQ(e.error_msg(), "compute_additions() for CoinSpend");
  }
  EXPECT_THROW(compute_additions_with_cost(spend, run2 - 1), EvalError);  // the run itself
}

TEST(SpendBundleTest, AdditionsFeesAndEphemeralCoins) {
  // A (1000) creates X (600) and Y (300); X is spent in the same bundle and
  // creates Z (500).
  const Program x_puzzle = P("(q . ((51 " + kPh + " 500)))");
  const std::string x_ph = "0x" + bytes32(x_puzzle.get_tree_hash()).to_string();
  const CoinSpend a = spend_returning("((51 " + x_ph + " 600) (51 " + kPh + " 300))");
  const Coin x{a.coin.name(), bytes32(x_puzzle.get_tree_hash()), uint64(600)};
  const CoinSpend spend_x{x, SerializedProgram::from_program(x_puzzle), SerializedProgram()};
  const SpendBundle bundle{{a, spend_x}, bls::G2Element()};

  const Coin y{a.coin.name(), kPhBytes, uint64(300)};
  const Coin z{x.name(), kPhBytes, uint64(500)};
  EXPECT_EQ(bundle.additions(), (std::vector<Coin>{x, y, z}));
  EXPECT_EQ(bundle.removals(), (std::vector<Coin>{a.coin, x}));
  EXPECT_EQ(bundle.not_ephemeral_additions(), (std::vector<Coin>{y, z}));
  EXPECT_TRUE(bundle.fees() == 1600 - 1400);
  EXPECT_TRUE(SpendBundle{}.fees() == 0);

  // The bundle's budget: the spends' costs together.
  const Cost total = compute_additions_with_cost(a).second + compute_additions_with_cost(spend_x).second;
  EXPECT_EQ(bundle.additions(total).size(), 3u);
  try {
    bundle.additions(total - 1);
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.code(), Err::BLOCK_COST_EXCEEDS_MAX);
    EXPECT_EQ(e.error_msg(), "additions() for SpendBundle");
  }
}

TEST(SpendBundleTest, FeesAreExactAndMayBeNegative) {
  // Creating more than is spent.
  const SpendBundle more{{spend_returning("((51 " + kPh + " 1001))", 1000)}, bls::G2Element()};
  EXPECT_TRUE(more.fees() == -1);
  // Two coins of 2^64 - 1 spent into nothing: a fee past 64 bits.
  const SpendBundle huge{{spend_returning("()", bytes32(Bytes(32, 1)), UINT64_MAX),
                          spend_returning("()", bytes32(Bytes(32, 2)), UINT64_MAX)},
                         bls::G2Element()};
  EXPECT_TRUE(huge.fees() == i128(2) * UINT64_MAX);
}

}  // namespace
}  // namespace morv
