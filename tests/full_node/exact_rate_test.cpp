// Exact comparison of integer fractions with doubles, where dividing in
// doubles would round across the bound.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morv/full_node/exact_rate.hpp"

namespace morv {
namespace {

TEST(ExactRate, ComparesFractionsWithDoublesExactly) {
  using O = std::strong_ordering;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const double tiny = std::ldexp(1.0, -1074);  // the least double
  struct Case {
    unsigned __int128 num;
    std::uint64_t den;
    double rate;
    O expected;
  };
  const Case cases[] = {
      {0, 1, 0.0, O::equal},
      {1, 1, 0.0, O::greater},
      {0, 1, tiny, O::less},
      {1, kMax, tiny, O::greater},
      {5, 1, 5.0, O::equal},
      {21, 4, 5.25, O::equal},
      {22, 4, 5.25, O::greater},
      {1, 3, 1.0 / 3, O::greater},  // the double is just below a third
      {kMax, 1, 1.8446744073709552e19, O::less},  // 2^64 rounds up from 2^64 - 1
      {kMax, 1, 1e30, O::less},
      {static_cast<unsigned __int128>(kMax) * 1000, 1, 1e30, O::less},
      // 10^17 + 1 over 10^17 is a hair above 1.0, which is its double.
      {100'000'000'000'000'001ULL, 100'000'000'000'000'000ULL, 1.0, O::greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_rate(c.num, c.den, c.rate), c.expected)
        << static_cast<std::uint64_t>(c.num) << "/" << c.den << " vs " << c.rate;
  }
  EXPECT_EQ(static_cast<double>(100'000'000'000'000'001ULL) / 1e17, 1.0);
}

}  // namespace
}  // namespace morv
