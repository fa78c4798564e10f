/*
 * Holds the parts of the fixed-width integers that need not be templates: exact arithmetic on
 * sign-and-magnitude values, decimal conversion in both directions, and the functions that throw
 * the errors. The checked operations in the header call wide_add or wide_mul first; a false result
 * means that the magnitude overflowed 128 bits, and GMP then recomputes the result for the
 * message. A true result still has to pass the target type's range check in from_wide. Every
 * function that produces a Wide keeps zero non-negative, because comparison looks at the signs
 * first.
 */
#include "morv/util/ints.hpp"

#include <gmpxx.h>

#include <algorithm>
#include <ostream>

namespace morv::detail {
namespace {

// Joins the value from two 64-bit halves, since GMP's C++ class has no constructor for __int128.
// The sign is applied after the halves are combined.
mpz_class to_mpz(Wide v) {
  mpz_class hi = static_cast<unsigned long>(static_cast<std::uint64_t>(v.magnitude >> 64));
  mpz_class lo = static_cast<unsigned long>(static_cast<std::uint64_t>(v.magnitude));
  mpz_class out = (hi << 64) + lo;
  return v.negative ? mpz_class(-out) : out;
}

}  // namespace

std::string to_decimal(Wide v) {
  // The loop below produces no digits for zero, which would give an empty string.
  if (v.magnitude == 0) return "0";
  std::string digits;
  // Digits come out lowest first and the sign is appended last, so one reversal puts everything in
  // order: -120 is collected as "021-" and becomes "-120".
  for (u128 m = v.magnitude; m != 0; m /= 10) digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
  if (v.negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Subtraction comes through here too, as checked_sub flips the sign of its second operand. After a
// false result, out holds a wrapped magnitude and must not be used. Range is not judged here: 200
// + 100 for uint8 succeeds with 300, and from_wide rejects it afterwards.
bool wide_add(Wide a, Wide b, Wide& out) {
  if (a.negative == b.negative) {
    out.negative = a.negative;
    return !__builtin_add_overflow(a.magnitude, b.magnitude, &out.magnitude);
  }
  // Opposite signs: the result is the difference of magnitudes, never overflows.
  if (a.magnitude >= b.magnitude) {
    // The larger magnitude gives the sign, and subtracting the smaller from it cannot go below
    // zero. For 5 + (-7) the other branch yields sign negative and magnitude 2.
    out = Wide{a.negative, a.magnitude - b.magnitude};
  } else {
    out = Wide{b.negative, b.magnitude - a.magnitude};
  }
  // For -5 + 5 the branch above copies a's negative sign onto a zero magnitude. Left that way,
  // compare() would order the result below zero, and the range check of an unsigned type would
  // reject it.
  if (out.magnitude == 0) out.negative = false;
  return true;
}

bool wide_mul(Wide a, Wide b, Wide& out) {
  if (__builtin_mul_overflow(a.magnitude, b.magnitude, &out.magnitude)) return false;
  // Signs that differ give a negative product, except when it is zero: -3 * 0 must come out as
  // plain 0.
  out.negative = out.magnitude != 0 && a.negative != b.negative;
  return true;
}

// Inserts the text as given. FixedInt::from_text passes the caller's own string for values of
// 2^128 and more, so a plus sign or leading zeros show up in that message.
void throw_does_not_fit(std::string_view value_text, std::string_view type) {
  throw ValueError("Value " + std::string(value_text) + " does not fit into " + std::string(type));
}

void throw_arithmetic_does_not_fit(char op, Wide a, Wide b, std::string_view type) {
  // Starts again from the operands because the 128-bit result has already lost its top bits. For
  // '-', b must be the original operand and not the negated one. Any op other than '+' and '-' is
  // treated as a product, so 2^64 * 2^64 is reported as 340282366920938463463374607431768211456.
  mpz_class x = to_mpz(a), y = to_mpz(b);
  mpz_class r = op == '+' ? mpz_class(x + y) : op == '-' ? mpz_class(x - y) : mpz_class(x * y);
  throw_does_not_fit(r.get_str(), type);
}

void throw_wrong_size(std::string_view type, std::size_t want, std::size_t got) {
  throw ValueError(std::string(type) + ".from_bytes() requires " + std::to_string(want) +
                   " bytes but got: " + std::to_string(got));
}

bool parse_decimal(std::string_view text, Wide& out, bool& huge) {
  out = Wide{};
  huge = false;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Reached after the sign is removed, so a lone "+" or "-" is rejected as well as empty text.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Keeps scanning after an overflow instead of returning, so that a long number with a stray
    // letter near its end is reported as a bad decimal and not as one that does not fit.
    if (huge) continue;
    // Either step can overflow. 340282366920938463463374607431768211455, which is 2^128 - 1,
    // passes; with a final 6 the multiplication still fits but the addition overflows and sets
    // huge.
    if (__builtin_mul_overflow(out.magnitude, u128{10}, &out.magnitude) ||
        __builtin_add_overflow(out.magnitude, u128(c - '0'), &out.magnitude)) {
      huge = true;
    }
  }
  // Keeps "-0" from becoming a negative zero. When huge is set, the magnitude has wrapped, so
  // callers must test that flag before using out.
  out.negative = negative && out.magnitude != 0;
  return true;
}

void throw_bad_decimal(std::string_view text, std::string_view type) {
  throw ValueError("invalid decimal integer '" + std::string(text) + "' for " + std::string(type));
}

}  // namespace morv::detail

namespace morv {

// The body is kept out of the header, which therefore needs only <iosfwd>. The cost is that other
// source files can link only against the instantiations listed below.
template <class Rep>
std::ostream& operator<<(std::ostream& os, const FixedInt<Rep>& v) {
  return os << v.to_string();
}

// There is one instantiation for each alias in the header. A FixedInt over another representation,
// such as i128, would compile where it is streamed but fail to link until a line for it is added
// here.
template std::ostream& operator<<(std::ostream&, const uint8&);
template std::ostream& operator<<(std::ostream&, const uint16&);
template std::ostream& operator<<(std::ostream&, const uint32&);
template std::ostream& operator<<(std::ostream&, const uint64&);
template std::ostream& operator<<(std::ostream&, const uint128&);
template std::ostream& operator<<(std::ostream&, const int8&);
template std::ostream& operator<<(std::ostream&, const int16&);
template std::ostream& operator<<(std::ostream&, const int32&);
template std::ostream& operator<<(std::ostream&, const int64&);

}  // namespace morv
