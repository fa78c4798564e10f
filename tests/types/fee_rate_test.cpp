/*
 * Divides grints by cost through FeeRate::create over a table of edge values and expects the
 * quotient rounded up.
 */
#include "morv/types/fee_rate.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "morv/util/errors.hpp"

namespace morv {
namespace {

TEST(FeeRateTest, CreateRoundsUp) {
  struct Case {
    std::uint64_t grints, cost, rate;
  };
  // UINT64_MAX / 2 has to give 2^63, so adding cost - 1 before the division would wrap to 0.
  constexpr Case cases[] = {
      {0, 1, 0},
      {10, 5, 2},
      {11, 5, 3},
      {1, UINT64_MAX, 1},
      {UINT64_MAX, 1, UINT64_MAX},
      {UINT64_MAX, 2, (UINT64_MAX / 2) + 1},
      {UINT64_MAX, UINT64_MAX, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FeeRate::create(uint64(c.grints), uint64(c.cost)).grints_per_zobu_cost, uint64(c.rate))
        << c.grints << " / " << c.cost;
  }
  EXPECT_THROW(FeeRate::create(uint64(1), uint64(0)), ValueError);
}

}  // namespace
}  // namespace morv
