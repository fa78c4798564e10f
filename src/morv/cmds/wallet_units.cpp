/*
 * Converts between typed amounts, grint counts and the texts shown to users. Typed text goes
 * through Decimal::parse into digits and a power of ten, and decimal_to_grints shifts and
 * truncates those digits without floating point. In the other direction decimal_text and
 * fixed12_text work from integers, while balance_text goes through a double unless `fixed` is set.
 * The Decimal and fixed conversions need a power of ten as grints per unit. The paging prompt at
 * the end reads single keys and, on a terminal, restores its settings after each one.
 */
#include "morv/cmds/wallet_units.hpp"

#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "morv/util/bech32m.hpp"
#include "morv/util/errors.hpp"

namespace morv::cmds {
namespace {

// Past this many digits an amount is far beyond uint64 whatever it is.
constexpr std::int64_t kMaxIntegerDigits = 60;
// Exponents past this are saturated while reading: no amount or fee is
// affected, and the arithmetic below stays in range.
constexpr std::int64_t kExponentLimit = 1'000'000'000;

// The power k of grints_per_unit = 10^k.
int power_of_ten(std::uint64_t grints_per_unit) {
  // Strips factors of ten and counts them: 1000 gives 3 and 1 gives 0. Zero skips the loop and is
  // refused below, as is 1500, which stops at 15.
  int k = 0;
  std::uint64_t n = grints_per_unit;
  while (n > 1 && n % 10 == 0) {
    n /= 10;
    ++k;
  }
  if (n != 1) throw std::logic_error(fmt::format("{} grints per unit is not a power of ten", grints_per_unit));
  return k;
}

std::string strip_leading_zeros(std::string digits) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  return digits.substr(first);
}

}  // namespace

std::string local_time_text(std::uint64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  // A time whose year cannot be represented has no calendar form, so the raw seconds are shown
  // instead.
  if (::localtime_r(&t, &local) == nullptr) return std::to_string(seconds);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Collects the digits as text so they stay exact. For "1.50e3" the digits are 150 with two after
  // the point, so the exponent is 3 - 2 = 1 and the value 150 x 10^1 = 1500.
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  std::string digits;
  std::int64_t fraction_digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (point) ++fraction_digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      // Stops at the first character that is neither a digit nor the first point; it must be an
      // exponent mark, or the length check at the end refuses the text, as with "1.2.3".
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i >= text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return std::nullopt;
      // Clamping at each digit keeps exponent * 10 well inside int64 however many digits follow.
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), kExponentLimit);
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  d.coefficient = strip_leading_zeros(std::move(digits));
  d.exponent = exponent - fraction_digits;
  return d;
}

Decimal Decimal::from_text(std::string_view text) {
  std::optional<Decimal> d = parse(text);
  if (!d) throw ValueError(fmt::format("Invalid decimal number: {}", text));
  return *d;
}

Decimal Decimal::quotient(std::uint64_t grints, std::uint64_t grints_per_unit) {
  Decimal d;
  // Needs no division: 1500 grints at 1000 per unit is the coefficient 1500 with exponent -3.
  d.coefficient = std::to_string(grints);
  d.exponent = -power_of_ten(grints_per_unit);
  return d;
}

Decimal Decimal::normalized() const {
  Decimal d = *this;
  if (d.is_zero()) {
    // Zero drops its exponent; otherwise decimal_text of 0 grints at 10^12 per unit would read
    // "0E-12".
    d.exponent = 0;
    return d;
  }
  while (d.coefficient.size() > 1 && d.coefficient.back() == '0') {
    d.coefficient.pop_back();
    ++d.exponent;
  }
  return d;
}

std::string Decimal::to_string() const {
  const std::string& c = coefficient;
  const std::int64_t length = static_cast<std::int64_t>(c.size());
  // Power of ten of the leading digit: 15 with exponent -8 gives -7, so the text is "1.5E-7".
  const std::int64_t adjusted = exponent + length - 1;
  std::string out = negative ? "-" : "";
  if (exponent <= 0 && adjusted >= -6) {
    if (exponent == 0) return out + c;
    const std::int64_t point_at = length + exponent;  // digits before the point
    if (point_at > 0) return out + c.substr(0, point_at) + "." + c.substr(point_at);
    return out + "0." + std::string(static_cast<std::size_t>(-point_at), '0') + c;
  }
  out += c.substr(0, 1);
  if (length > 1) out += "." + c.substr(1);
  return out + fmt::format("E{}{}", adjusted >= 0 ? "+" : "", adjusted);
}

int Decimal::compare(const Decimal& a, const Decimal& b) {
  // Zero counts as sign 0 whatever its sign flag or exponent, so "-0" and "0.00" are equal.
  const int sign_a = a.is_zero() ? 0 : (a.negative ? -1 : 1);
  const int sign_b = b.is_zero() ? 0 : (b.negative ? -1 : 1);
  if (sign_a != sign_b) return sign_a < sign_b ? -1 : 1;
  if (sign_a == 0) return 0;
  // Same sign, both non-zero: compare magnitudes, then apply the sign.
  const std::int64_t adjusted_a = a.exponent + static_cast<std::int64_t>(a.coefficient.size());
  const std::int64_t adjusted_b = b.exponent + static_cast<std::int64_t>(b.coefficient.size());
  int magnitude = 0;
  if (adjusted_a != adjusted_b) {
    magnitude = adjusted_a < adjusted_b ? -1 : 1;
  } else {
    std::string da = a.coefficient;
    std::string db = b.coefficient;
    // The leading digits line up here, so padding to equal width makes text order the numeric
    // order: 1.5 and 1.50 both become "150".
    const std::size_t width = std::max(da.size(), db.size());
    da.append(width - da.size(), '0');
    db.append(width - db.size(), '0');
    magnitude = da < db ? -1 : (da == db ? 0 : 1);
  }
  return sign_a * magnitude;
}

std::uint64_t decimal_to_grints(const Decimal& value, std::uint64_t grints_per_unit) {
  // Power of ten left after scaling to grints. At 1000 per unit, "1.5" is 15 x 10^-1, so shift is
  // 2 and the result 1500; "0.0019" is 19 x 10^-4, so shift is -1 and one digit is cut, giving 1.
  const std::int64_t shift = value.exponent + power_of_ten(grints_per_unit);
  std::string integer;
  if (value.is_zero() || shift + static_cast<std::int64_t>(value.coefficient.size()) <= 0) {
    integer = "0";  // the whole value is a fraction of a grint
  } else if (shift >= 0) {
    // Checked before the zeros are appended, so an input such as "1e999999999" is refused without
    // building a text of that length.
    if (shift + static_cast<std::int64_t>(value.coefficient.size()) > kMaxIntegerDigits)
      throw ValueError(fmt::format("Value {}{}E+{} does not fit into uint64", value.negative ? "-" : "",
                                   value.coefficient, shift));
    integer = value.coefficient + std::string(static_cast<std::size_t>(shift), '0');
  } else {
    integer = value.coefficient.substr(0, value.coefficient.size() - static_cast<std::size_t>(-shift));
  }
  // Returns before the sign check, so "-0" and a negative fraction of a grint give 0 rather than
  // an error.
  if (integer == "0") return 0;
  std::uint64_t grints = 0;
  const auto [end, error] = std::from_chars(integer.data(), integer.data() + integer.size(), grints);
  if (value.negative || error != std::errc() || end != integer.data() + integer.size())
    throw ValueError(fmt::format("Value {}{} does not fit into uint64", value.negative ? "-" : "", integer));
  return grints;
}

std::uint64_t grints_from_text(std::string_view text, std::uint64_t grints_per_unit) {
  return decimal_to_grints(Decimal::from_text(text), grints_per_unit);
}

std::string validate_fee(std::string_view text) {
  const std::optional<Decimal> fee = Decimal::parse(text);
  if (!fee) return "Fee must be decimal dotted value in ZUNT (e.g. 0.00005)";
  static const Decimal kZero{};
  static const Decimal kMax = Decimal::from_text(kMaxCmdlineFee);
  if (*fee < kZero || Decimal::compare(*fee, kMax) > 0)
    return fmt::format("Fee must be in the range 0 to {}", kMaxCmdlineFee);
  return "";
}

// Units for amounts a user types, which differ from the display units of wallet_coin_unit:
// DATA_LAYER and VC take 10^12 grints per unit here but are shown in plain grints there, and
// MULTI_SIG is refused here though it has a display unit.
std::uint64_t get_grint_per_unit(wallet::WalletType type) {
  using wallet::WalletType;
  switch (type) {
    case WalletType::STANDARD_WALLET:
    case WalletType::POOLING_WALLET:
    case WalletType::DATA_LAYER:
    case WalletType::VC:
      return 1'000'000'000'000;
    case WalletType::TUXA:
      return 1'000;
    default:
      throw ValueError(fmt::format("Operation is not supported for Wallet type {}", wallet_type_name(type)));
  }
}

CoinUnit wallet_coin_unit(wallet::WalletType type, std::string_view address_prefix) {
  using wallet::WalletType;
  switch (type) {
    case WalletType::TUXA:
      return {"", 1'000};
    case WalletType::STANDARD_WALLET:
    case WalletType::POOLING_WALLET:
    case WalletType::MULTI_SIG:
      return {std::string(address_prefix), 1'000'000'000'000};
    default:
      return {"", 1};
  }
}

std::string wallet_type_name(wallet::WalletType type) {
  for (const auto& [t, name] : wallet::kWalletTypeNames)
    if (t == type) return std::string(name);
  return std::to_string(static_cast<unsigned>(type));
}

// Lowers the table's names and leaves the argument alone, so "Standard_Wallet" finds nothing.
std::optional<wallet::WalletType> wallet_type_from_lower_name(std::string_view name) {
  for (const auto& [t, upper] : wallet::kWalletTypeNames) {
    if (upper.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(upper[i])) == name[i];
    if (same) return t;
  }
  return std::nullopt;
}

std::string decimal_text(std::uint64_t grints, std::uint64_t grints_per_unit) {
  // Normalizing drops the padding zeros: 1500000000000 at 10^12 per unit becomes 15 x 10^-1 and
  // prints as "1.5".
  const Decimal d = Decimal::quotient(grints, grints_per_unit).normalized();
  // Whole numbers keep their digits ("100", never "1E+2").
  if (d.exponent >= 0) return d.coefficient + std::string(static_cast<std::size_t>(d.exponent), '0');
  return d.to_string();
}

std::string double_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(value) ? "-" : "";
  value = std::fabs(value);
  if (value == 0) return sign + "0.0";
  char buffer[64];
  // With no precision given, to_chars writes the fewest digits that read back to the same double.
  // The code below lays them out again: 1234.5 arrives as "1.2345e+03", and its digits 12345 with
  // exponent 3 put the point after the fourth digit.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  std::erase(digits, '.');
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const int n = static_cast<int>(digits.size());
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    return out + fmt::format("e{}{:02d}", exponent < 0 ? "-" : "+", std::abs(exponent));
  }
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  // No digit falls after the point: 100 has digit 1 and exponent 2, so two zeros and ".0" are
  // added.
  if (n - 1 <= exponent) return sign + digits + std::string(static_cast<std::size_t>(exponent - (n - 1)), '0') + ".0";
  return sign + digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
         digits.substr(static_cast<std::size_t>(exponent + 1));
}

std::string fixed12_text(std::uint64_t grints, std::uint64_t grints_per_unit) {
  const int k = power_of_ten(grints_per_unit);
  if (k > 12) throw std::logic_error("fixed12_text: more than 12 decimals per unit");
  std::uint64_t scale = 1;
  // Widens the remainder to 12 places: 1500 grints at 1000 per unit gives scale 10^9, so the
  // remainder 500 prints as 500000000000 after "1.". The product stays below 10^12, so it fits
  // uint64.
  for (int i = k; i < 12; ++i) scale *= 10;
  return fmt::format("{}.{:012d}", grints / grints_per_unit, (grints % grints_per_unit) * scale);
}

std::string balance_text(std::uint64_t grints, std::uint64_t grints_per_unit, std::string_view unit_name,
                         bool fixed) {
  // A double has 53 bits of precision, so large counts may be rounded in this form; the fixed form
  // divides integers.
  const std::string number = fixed ? fixed12_text(grints, grints_per_unit)
                                   : double_text(static_cast<double>(grints) / static_cast<double>(grints_per_unit));
  std::string out = fmt::format("{} {} ", number, unit_name);
  if (grints_per_unit > 1) out += fmt::format("({} grint)", grints);
  return out;
}

std::string_view transaction_description(std::uint32_t type) {
  using wallet::TransactionType;
  switch (type) {
    case static_cast<std::uint32_t>(TransactionType::INCOMING_TX):
      return "received";
    case static_cast<std::uint32_t>(TransactionType::OUTGOING_TX):
      return "sent";
    case static_cast<std::uint32_t>(TransactionType::COINBASE_REWARD):
    case static_cast<std::uint32_t>(TransactionType::FEE_REWARD):
      return "rewarded";
    case static_cast<std::uint32_t>(TransactionType::INCOMING_TRADE):
      return "received in trade";
    case static_cast<std::uint32_t>(TransactionType::OUTGOING_TRADE):
      return "sent in trade";
    case static_cast<std::uint32_t>(TransactionType::INCOMING_CLAWBACK_RECEIVE):
      return "received in clawback as recipient";
    case static_cast<std::uint32_t>(TransactionType::INCOMING_CLAWBACK_SEND):
      return "received in clawback as sender";
    case static_cast<std::uint32_t>(TransactionType::OUTGOING_CLAWBACK):
      return "claim/clawback";
    default:
      return "(unknown reason)";
  }
}

void print_transaction(const wallet::TransactionRecord& tx, bool verbose, std::string_view unit_name,
                       std::string_view address_prefix, std::uint64_t grints_per_unit, const Json* coin_record,
                       std::ostream& out) {
  if (verbose) {
    out << tx.to_json_dict().dump(JsonWriteOptions{.indent = 4}) << "\n";
    return;
  }
  // The order of the tests matters: asking for confirmed first would show a given-up record as
  // Confirmed.
  std::string status = "Pending";
  if (tx.is_failed())
    status = "Failed";  // given up after refusals: stored as confirmed, never included
  else if (tx.confirmed)
    status = "Confirmed";
  else if (tx.is_in_mempool())
    status = "In mempool";
  out << "Transaction " << tx.name.to_string() << "\n"
      << "Status: " << status << "\n"
      << "Amount " << transaction_description(tx.type.value()) << ": "
      << decimal_text(tx.amount.value(), grints_per_unit) << " " << unit_name << "\n"
      << "To address: " << encode_puzzle_hash(tx.to_puzzle_hash, address_prefix) << "\n"
      << "Created at: " << local_time_text(tx.created_at_time.value()) << "\n";
  if (coin_record != nullptr) {
    // A missing or null time_lock counts as 0, which makes the claimable time equal the creation
    // time.
    std::uint64_t time_lock = 0;
    if (const Json* metadata = coin_record->find("metadata"); metadata != nullptr && metadata->is_object())
      if (const Json* lock = metadata->find("time_lock"); lock != nullptr && !lock->is_null())
        time_lock = lock->as_int<uint64>().value();
    out << "Recipient claimable time: " << local_time_text(tx.created_at_time.value() + time_lock) << "\n";
  }
  out << "\n";
}

std::string one_line_text(const Json& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_number()) return value.as_number().text();
  return value.dump();
}

namespace {

// One key from a terminal without waiting for Enter; -1 at the end.
int read_raw_key(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return -1;
  termios raw = saved;
  // Clearing ICANON delivers bytes without waiting for a line end, and clearing ECHO keeps the key
  // off the screen; VMIN 1 with VTIME 0 makes read wait for one byte.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &raw);
  unsigned char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  ::tcsetattr(fd, TCSANOW, &saved);
  // The byte is held unsigned, so a key of 0xFF comes back as 255 and cannot be mistaken for -1.
  return n == 1 ? c : -1;
}

}  // namespace

bool ask_next_page(Console& console) {
  console.out << "Press q to quit, or c to continue\n";
  // The raw read works below the C++ streams and would not flush the prompt, so it is pushed out
  // first.
  console.out.flush();
  // Raw keys need both std::cin itself and a real terminal; a substituted stream or piped input is
  // read through get().
  const bool terminal = &console.in == &std::cin && ::isatty(STDIN_FILENO) == 1;
  while (true) {
    const int c = terminal ? read_raw_key(STDIN_FILENO) : console.in.get();
    if (c == std::char_traits<char>::eof() || c == -1 || c == 'q') return false;
    if (c == 'c') return true;
  }
}

bool paging_default(std::optional<bool> paginate) {
  // An explicit choice wins; otherwise output sent to a file or pipe runs without prompts.
  if (paginate) return *paginate;
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace morv::cmds
