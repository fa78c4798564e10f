/*
 * Checks the conversion of typed amounts into whole grints and the texts made from them: decimals,
 * doubles, fixed twelve-place numbers, balances, transaction printouts and the paging prompt. Most
 * tests run a table of inputs against exact results and print the input that failed. A unit is the
 * number of grints in one displayed unit, so the same count reads differently under kZunt and
 * kTuxa. Input and output go through string streams, so no wallet or terminal is needed.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "morv/cmds/wallet_units.hpp"
#include "morv/util/errors.hpp"

namespace morv::cmds {
namespace {

// Twelve decimal places: 1e-12 of this unit is one grint, and a thirteenth decimal cannot be
// represented.
constexpr std::uint64_t kZunt = 1'000'000'000'000;
// Three decimal places: 1.5 of this unit is 1500 grints.
constexpr std::uint64_t kTuxa = 1'000;

TEST(WalletAmounts, ConvertExactlyAndTruncateTowardZero) {
  struct Case {
    std::string text;
    std::uint64_t unit;
    std::uint64_t grints;
  };
  // Each text is multiplied by its unit exactly and then cut. For example 1.9999999999999 times
  // 10^12 is 1999999999999.9, which gives 1999999999999. A minus sign is accepted as long as the
  // cut value is zero.
  const std::vector<Case> cases = {
      {"1e-12", kZunt, 1},
      {"1E-12", kZunt, 1},
      {"1.5", kTuxa, 1500},
      {"0.001", kZunt, 1'000'000'000},
      {"0.0000000000009", kZunt, 0},  // below a grint: truncated
      {"1.9999999999999", kZunt, 1'999'999'999'999},
      {"-0.0000000000001", kZunt, 0},  // truncated toward zero, not down
      {".5", kZunt, 500'000'000'000},
      {"5.", kZunt, 5'000'000'000'000},
      {" 2.5 ", kTuxa, 2500},
      {"1e+3", 1, 1000},
      {"12E-1", 1, 1},
      {"0.00000000000000000000000000000000001", kZunt, 0},
      {"1e-999999999999999", kZunt, 0},
      // The largest amount, with more than 28 significant digits exact.
      {"18446744.073709551615", kZunt, std::numeric_limits<std::uint64_t>::max()},
      {"18446744.0737095516159999999999999", kZunt, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551615", 1, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(grints_from_text(c.text, c.unit), c.grints) << c.text;
}

TEST(WalletAmounts, RefuseWhatIsNoAmount) {
  // Range is judged after the cut: -0.001 is -1000000000 grints and is refused, while the
  // -0.0000000000001 above becomes 0. The first entry is a single grint past the largest uint64.
  const std::vector<std::pair<std::string, std::uint64_t>> overflow = {
      {"18446744.073709551616", kZunt}, {"18446744073709551616", 1}, {"-1", kZunt},
      {"-0.001", kZunt},                {"1e30", kZunt},             {"1e999999999999999", kZunt},
  };
  for (const auto& [text, unit] : overflow) {
    // Malformed texts raise ValueError as well, so the message has to be read to know that the
    // range was the reason.
    try {
      grints_from_text(text, unit);
      ADD_FAILURE() << text << " converted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("does not fit into uint64"), std::string::npos) << text << ": " << e.what();
    }
  }
  // Spaces around a number are accepted above, but one inside it is not. A lone point or an
  // exponent without digits is no number either.
  for (const std::string text : {"", "abc", ".", "1.2.3", "1e", "1e+", "--1", "1,5", "0x10", "inf", "nan", "1 e3"})
    EXPECT_THROW(grints_from_text(text, kZunt), ValueError) << text;
}

TEST(WalletAmounts, DecimalsKeepTheirTypedForm) {
  // Trailing zeros are kept and surplus leading ones dropped. A positive exponent stays in
  // exponent form (1e2 gives 1E+2), while small values change over between 0.000001, still plain,
  // and 0.0000001, shown as 1E-7.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.50", "1.50"},       {"100", "100"},         {"1e2", "1E+2"},     {"1.5e3", "1.5E+3"},
      {"0.0000001", "1E-7"},  {"0.000001", "0.000001"}, {"1E-12", "1E-12"}, {"-0.5", "-0.5"},
      {"00.10", "0.10"},      {".5", "0.5"},          {"0.000", "0.000"},  {"123.456e-2", "1.23456"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(Decimal::from_text(text).to_string(), shown) << text;

  const auto cmp = [](const char* a, const char* b) { return Decimal::compare(Decimal::from_text(a), Decimal::from_text(b)); };
  // Comparison goes by value and not by typed form, so added zeros and the sign of a zero make no
  // difference.
  EXPECT_EQ(cmp("1", "1.000"), 0);
  EXPECT_EQ(cmp("-0", "0.00"), 0);
  // 9 at the thirteenth decimal is less than 1 at the twelfth: the scales must be aligned before
  // digits are compared.
  EXPECT_LT(cmp("0.0000000000009", "0.000000000001"), 0);
  EXPECT_GT(cmp("1e3", "999.99"), 0);
  EXPECT_LT(cmp("-2", "-1.5"), 0);
  EXPECT_GT(cmp("1e-5", "-1e5"), 0);
  EXPECT_TRUE(Decimal::from_text("0.000").is_zero());
  EXPECT_FALSE(Decimal::from_text("0.0000000000009").is_zero());
}

TEST(WalletAmounts, FeeCheck) {
  // An empty text means the fee is accepted. Both ends of the range belong to it, and 0.50000 and
  // 5E-1 pass as equal to 0.5.
  for (const std::string ok : {"0", "0.5", "0.50000", "5E-1", "0.00005", "1e-12"}) EXPECT_EQ(validate_fee(ok), "") << ok;
  // These parse as numbers, -0.1 included, so they get the range message and not the format one.
  for (const std::string range : {"0.5000000001", "-0.1", "1", "1e3"})
    EXPECT_EQ(validate_fee(range), "Fee must be in the range 0 to 0.5") << range;
  for (const std::string bad : {"abc", "", "0.1.2"})
    EXPECT_EQ(validate_fee(bad), "Fee must be decimal dotted value in ZUNT (e.g. 0.00005)") << bad;
}

TEST(WalletAmounts, NumberTexts) {
  struct DecimalCase {
    std::uint64_t grints;
    std::uint64_t unit;
    std::string text;
  };
  // Trailing zeros of the quotient are dropped, yet whole numbers stay plain: 100 * kZunt gives
  // 100 and not 1E+2. 123 grints are 123 / 10^12, shown as 1.23E-10.
  const std::vector<DecimalCase> decimals = {
      {1, kZunt, "1E-12"},       {1500, kTuxa, "1.5"},          {100 * kZunt, kZunt, "100"},
      {1'000'000, kZunt, "0.000001"}, {100'000, kZunt, "1E-7"}, {123, kZunt, "1.23E-10"},
      {0, kZunt, "0"},           {2 * kZunt, kZunt, "2"},      {7, 1, "7"},
      {std::numeric_limits<std::uint64_t>::max(), kZunt, "18446744.073709551615"},
  };
  for (const DecimalCase& c : decimals) EXPECT_EQ(decimal_text(c.grints, c.unit), c.text) << c.grints;

  // The shortest digits that identify the double, with ".0" added to whole numbers. Exponent form
  // starts at 1e16 and below 0.0001, with at least two exponent digits.
  const std::vector<std::pair<double, std::string>> doubles = {
      {2.0, "2.0"},         {1e-12, "1e-12"},   {1.5, "1.5"},   {1e-5, "1e-05"},      {1.5e-5, "1.5e-05"},
      {1e16, "1e+16"},      {1.25e17, "1.25e+17"}, {1e15, "1000000000000000.0"}, {0.0001, "0.0001"},
      {0.1, "0.1"},         {123.456, "123.456"}, {0.0, "0.0"},  {-2.5, "-2.5"},      {1e100, "1e+100"},
  };
  for (const auto& [value, text] : doubles) EXPECT_EQ(double_text(value), text) << text;

  // 12 decimals from the integer: exact past 2^53 grints, where a double is not.
  EXPECT_EQ(fixed12_text(9'007'199'254'740'993, kZunt), "9007.199254740993");
  EXPECT_EQ(fixed12_text(std::numeric_limits<std::uint64_t>::max(), kZunt), "18446744.073709551615");
  EXPECT_EQ(fixed12_text(1, kZunt), "0.000000000001");
  // The fraction is padded to twelve digits even where the unit has three: 1500 / 1000 is 1.5,
  // followed by eleven zeros.
  EXPECT_EQ(fixed12_text(1500, kTuxa), "1.500000000000");
  EXPECT_EQ(fixed12_text(7, 1), "7.000000000000");

  EXPECT_EQ(balance_text(1, kZunt, "txch"), "1e-12 txch (1 grint)");
  // An empty unit name keeps its place, which leaves two spaces before the parenthesis.
  EXPECT_EQ(balance_text(1500, kTuxa, ""), "1.5  (1500 grint)");
  // The last argument switches the number from the double form to the fixed twelve places.
  EXPECT_EQ(balance_text(1500, kTuxa, "", true), "1.500000000000  (1500 grint)");
  // With one grint per unit the count in parentheses would repeat the number and is left out, but
  // both spaces remain.
  EXPECT_EQ(balance_text(5, 1, ""), "5.0  ");
}

TEST(WalletAmounts, UnitsOfWalletKinds) {
  using wallet::WalletType;
  EXPECT_EQ(get_grint_per_unit(WalletType::STANDARD_WALLET), kZunt);
  EXPECT_EQ(get_grint_per_unit(WalletType::VC), kZunt);
  EXPECT_EQ(get_grint_per_unit(WalletType::TUXA), kTuxa);
  // This lookup refuses an NFT wallet, whereas wallet_coin_unit below answers the same kind with a
  // unit of 1.
  try {
    get_grint_per_unit(WalletType::NFT);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Operation is not supported for Wallet type NFT");
  }
  EXPECT_EQ(wallet_coin_unit(WalletType::MULTI_SIG, "txch").name, "txch");
  EXPECT_EQ(wallet_coin_unit(WalletType::TUXA, "txch").grints_per_unit, kTuxa);
  // The prefix passed in names only the coins counted in kZunt; a TUXA wallet gets an empty name.
  EXPECT_EQ(wallet_coin_unit(WalletType::TUXA, "txch").name, "");
  EXPECT_EQ(wallet_coin_unit(WalletType::NFT, "txch").grints_per_unit, 1u);
  EXPECT_EQ(wallet_type_from_lower_name("decentralized_id"), WalletType::DECENTRALIZED_ID);
  // The lookup is case-sensitive and reports an unknown name as an empty optional, not as an
  // exception.
  EXPECT_EQ(wallet_type_from_lower_name("DECENTRALIZED_ID"), std::nullopt);
}

TEST(WalletAmounts, TransactionText) {
  wallet::TransactionRecord tx{};
  tx.amount = 1500;
  tx.type = static_cast<std::uint32_t>(wallet::TransactionType::OUTGOING_TX);
  tx.created_at_time = 1'700'000'000;
  tx.name = bytes32(Bytes(32, 0xab));
  tx.sent_to = {{"peer", 1, std::nullopt}};
  // The time_lock in the metadata is what brings the claimable-time line into the printout.
  const Json coin_record = Json::parse(R"({"metadata": {"time_lock": 3600}})");
  std::ostringstream out;
  print_transaction(tx, false, "", "txch", kTuxa, &coin_record, out);
  const std::string text = out.str();
  std::string id;
  for (int i = 0; i < 32; ++i) id += "ab";
  EXPECT_TRUE(text.starts_with("Transaction " + id + "\n")) << text;
  EXPECT_NE(text.find("Status: In mempool\n"), std::string::npos) << text;
  // The unit name is empty here, so a space is left at the end of the line.
  EXPECT_NE(text.find("Amount sent: 1.5 \n"), std::string::npos) << text;
  EXPECT_NE(text.find("To address: txch1"), std::string::npos) << text;
  EXPECT_NE(text.find("Recipient claimable time: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n\n")) << text;

  tx.confirmed = true;
  tx.confirmed_at_height = 7;
  // Drops the first printout; otherwise its claimable line would still be found by the last search
  // below.
  out.str("");
  // The same 1500 grints under kZunt read 1.5E-9, and without a coin record no claimable time is
  // printed.
  print_transaction(tx, false, "TXCH", "txch", kZunt, nullptr, out);
  EXPECT_NE(out.str().find("Status: Confirmed\nAmount sent: 1.5E-9 TXCH\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("claimable"), std::string::npos);
  EXPECT_EQ(transaction_description(99), "(unknown reason)");
}

TEST(WalletAmounts, PagingPromptReadsSingleKeys) {
  // Keys other than c and q are skipped, so "xyc" is read up to its c and the newline before q is
  // ignored. End of input counts as quitting, which keeps the prompt from waiting forever.
  const std::vector<std::pair<std::string, bool>> cases = {{"c", true}, {"xyc", true}, {"\nq", false}, {"", false}};
  for (const auto& [input, next] : cases) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    Console console{in, out, err};
    EXPECT_EQ(ask_next_page(console), next) << input;
    // The prompt appears once, however many keys were skipped.
    EXPECT_EQ(out.str(), "Press q to quit, or c to continue\n");
  }
}

}  // namespace
}  // namespace morv::cmds
