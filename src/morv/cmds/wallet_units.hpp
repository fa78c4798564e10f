#pragma once
// Amounts and their texts for the wallet-side commands: decimal text as the
// user types it, its exact conversion to grints, the units of wallet kinds,
// the number texts of shown amounts, the balance and transaction texts, and
// the one-key paging prompt. Pure functions apart from the prompt.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morv/cmds/console.hpp"
#include "morv/util/json.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/wallet_types.hpp"

namespace morv::cmds {

// The most a fee given on the command line may be, in zunt ("0.5").
inline constexpr std::string_view kMaxCmdlineFee = "0.5";

// A decimal number exactly as typed: sign, coefficient digits and a power
// of ten (value = ±coefficient × 10^exponent). "1.50" keeps its trailing
// zero (coefficient 150, exponent -2).
struct Decimal {
  bool negative = false;
  std::string coefficient = "0";  // decimal digits without leading zeros
  std::int64_t exponent = 0;

  // Optional sign, digits with an optional point (at least one digit),
  // optional exponent ("e" or "E", optional sign, digits); surrounding
  // blanks allowed. Nothing for any other text.
  static std::optional<Decimal> parse(std::string_view text);
  // As parse; ValueError "Invalid decimal number: {text}".
  static Decimal from_text(std::string_view text);
  // The exact value of grints / grints_per_unit (a power of ten).
  static Decimal quotient(std::uint64_t grints, std::uint64_t grints_per_unit);

  bool is_zero() const { return coefficient == "0"; }
  // The text form as typed: plain while the exponent is at most 0 and the
  // number is not below 10^-6, else "1.5E-7" / "1E+2" (sign always shown).
  std::string to_string() const;
  // Trailing zeros of the coefficient moved into the exponent.
  Decimal normalized() const;

  // -1, 0 or 1; -0 equals 0.
  static int compare(const Decimal& a, const Decimal& b);
  friend bool operator<(const Decimal& a, const Decimal& b) { return compare(a, b) < 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return compare(a, b) >= 0; }
};

// The amount `value` × `grints_per_unit` (a power of ten), truncated toward
// zero. ValueError "Value {n} does not fit into uint64" when the result is
// negative or too large.
std::uint64_t decimal_to_grints(const Decimal& value, std::uint64_t grints_per_unit);
// As above from text (ValueError for text that is no decimal number).
std::uint64_t grints_from_text(std::string_view text, std::uint64_t grints_per_unit);

// The capped fee check: an empty text when `text` is a decimal number from
// 0 to kMaxCmdlineFee, else the refusal text.
std::string validate_fee(std::string_view text);

// Grints per unit of what a user types for a wallet kind: 10^12 for the
// standard, pooling, data-layer and credential kinds, 1000 for tokens.
// ValueError "Operation is not supported for Wallet type {NAME}" otherwise.
std::uint64_t get_grint_per_unit(wallet::WalletType type);

// How balances and coins of a wallet kind are shown: the unit name and
// grints per unit. The standard, pooling and multi-signature kinds show
// `address_prefix` and count zunt; tokens count 1000 grints and show no
// name; every other kind counts grints and shows no name.
struct CoinUnit {
  std::string name;
  std::uint64_t grints_per_unit = 1;
};
CoinUnit wallet_coin_unit(wallet::WalletType type, std::string_view address_prefix);

// The member name ("STANDARD_WALLET") of a kind; the number for an unknown
// one.
std::string wallet_type_name(wallet::WalletType type);
// The kind of a lower-case member name ("standard_wallet"); nothing when
// none has it.
std::optional<wallet::WalletType> wallet_type_from_lower_name(std::string_view name);

// Decimal text of grints / grints_per_unit: no trailing zeros, no point
// when whole ("100", "1.5", "0.000001"), exponent form below 10^-6
// ("1E-7", "1.23E-10").
std::string decimal_text(std::uint64_t grints, std::uint64_t grints_per_unit);
// The shortest text that reads back to the same double, ".0" on whole
// numbers, exponent form ("1e-05", "1e+16") below 10^-4 or from 10^16.
std::string double_text(double value);
// grints / grints_per_unit (a power of ten, at most 10^12) with exactly 12
// decimals, from the integer.
std::string fixed12_text(std::uint64_t grints, std::uint64_t grints_per_unit);

// "{number} {unit} ({grints} grint)": the number as double text, or with
// 12 fixed decimals when `fixed`; the part in parentheses only when
// grints_per_unit exceeds 1.
std::string balance_text(std::uint64_t grints, std::uint64_t grints_per_unit, std::string_view unit_name,
                         bool fixed = false);

// Unix seconds as local time, "%Y-%m-%d %H:%M:%S".
std::string local_time_text(std::uint64_t seconds);

// "received", "sent", "rewarded", ...; "(unknown reason)" for other values.
std::string_view transaction_description(std::uint32_t type);

// The transaction text: verbose prints the record's JSON, indented;
// otherwise its id, status, amount in the unit, destination address,
// creation time (local), and with `coin_record` (a coin record's JSON with
// clawback metadata) the time the recipient may claim it; then an empty line.
void print_transaction(const wallet::TransactionRecord& tx, bool verbose, std::string_view unit_name,
                       std::string_view address_prefix, std::uint64_t grints_per_unit, const Json* coin_record,
                       std::ostream& out);

// A reply value on one line: texts and numbers as they are, other values as
// compact JSON.
std::string one_line_text(const Json& value);

// "Press q to quit, or c to continue", then single characters from the
// input until one is "q" (false) or "c" (true); ended input is "q". On a
// terminal the keys are read without waiting for Enter.
bool ask_next_page(Console& console);

// Paging unless told: on when standard output is a terminal.
bool paging_default(std::optional<bool> paginate);

}  // namespace morv::cmds
