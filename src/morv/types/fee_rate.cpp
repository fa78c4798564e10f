#include "morv/types/fee_rate.hpp"

#include "morv/util/errors.hpp"

namespace morv {

FeeRate FeeRate::create(Grints grints, ZOBUCost cost) {
  if (cost.value() == 0) throw ValueError("a fee rate needs a cost above 0");
  const std::uint64_t g = grints.value();
  const std::uint64_t c = cost.value();
  // g / c rounded up, without the overflow of (g + c - 1) / c.
  return FeeRate{uint64(g / c + (g % c != 0 ? 1 : 0))};
}

}  // namespace morv
