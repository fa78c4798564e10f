#pragma once
// Fixed costs of conditions, charged on top of a puzzle's run wherever cost
// is computed: the generator runner, additions of a spend, mempool estimates.

#include <cstdint>

namespace morv {

enum class ConditionCost : std::uint64_t {
  AGG_SIG = 1200000,
  CREATE_COIN = 1800000,
};

}  // namespace morv
