#include "morv/full_node/exact_rate.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace morv {

std::strong_ordering compare_rate(unsigned __int128 num, std::uint64_t den, double rate) {
  if (rate == 0) return num <=> 0;
  // rate = mantissa * 2^e with an odd mantissa below 2^53.
  int e = 0;
  std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(std::frexp(rate, &e), 53));
  e -= 53;
  const int zeros = std::countr_zero(mantissa);
  mantissa >>= zeros;
  e += zeros;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  if (e >= 0) {
    // num <=> den * mantissa * 2^e; anything beyond 128 bits exceeds num.
    if (e >= 128 - 53) return std::strong_ordering::less;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) << e;
    if (scaled > kMax / den) return std::strong_ordering::less;
    return num <=> scaled * den;
  }
  // num * 2^s <=> r with r = den * mantissa below 2^117: compare num with
  // r / 2^s, the quotient first and then the remainder.
  const int s = -e;
  const unsigned __int128 r = static_cast<unsigned __int128>(mantissa) * den;
  if (s >= 128) return num == 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  const unsigned __int128 quotient = r >> s;
  if (num != quotient) return num <=> quotient;
  const unsigned __int128 remainder = r & ((static_cast<unsigned __int128>(1) << s) - 1);
  return remainder == 0 ? std::strong_ordering::equal : std::strong_ordering::less;
}

}  // namespace morv
