#pragma once
// Fee rates and the fee estimates a full node answers with.
// Values; share freely.

#include <optional>
#include <string>
#include <vector>

#include "morv/types/units.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

// A fee rate in whole grints per cost unit.
struct FeeRate {
  uint64 grints_per_zobu_cost;
  MORV_STREAMABLE(FeeRate, grints_per_zobu_cost)

  // The rate that pays at least `grints` for `cost`: the ceiling of
  // grints / cost. A cost of 0 has no rate: ValueError.
  static FeeRate create(Grints grints, ZOBUCost cost);
};

struct FeeEstimate {
  std::optional<std::string> error;
  uint64 time_target;  // Unix time in seconds
  FeeRate estimated_fee_rate;
  MORV_STREAMABLE(FeeEstimate, error, time_target, estimated_fee_rate)
};

struct FeeEstimateGroup {
  std::optional<std::string> error;
  std::vector<FeeEstimate> estimates;
  MORV_STREAMABLE(FeeEstimateGroup, error, estimates)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(FeeRate, FeeEstimate, FeeEstimateGroup)
}  // namespace morv
