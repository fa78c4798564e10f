#pragma once
// What the mempool tells the fee estimator, and what the estimator answers.
// Plain values; the estimator itself is loop-only.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "morv/types/fee_rate.hpp"
#include "morv/types/units.hpp"

namespace morv {

// A fee rate as a fraction of grints per cost unit; inside the node only.
struct FeeRateV2 {
  double grints_per_zobu_cost = 0.0;
  friend bool operator==(const FeeRateV2&, const FeeRateV2&) = default;
};

struct FeeEstimateV2 {
  std::optional<std::string> error;
  uint64 time_target;
  FeeRateV2 estimated_fee_rate;
};

// The whole grints per cost unit that pay at least `rate`.
inline FeeRate fee_rate_v2_to_v1(const FeeRateV2& rate) {
  return FeeRate{uint64(static_cast<std::uint64_t>(std::ceil(rate.grints_per_zobu_cost)))};
}

// One pool item as the estimator sees it. The cost is above 0.
struct MempoolItemInfo {
  std::uint64_t cost = 0;
  std::uint64_t fee = 0;
  uint32 height_added_to_mempool;
};

// The pool's fixed parameters.
struct MempoolInfo {
  ZOBUCost max_size_in_cost;
  FeeRate minimum_fee_per_cost_to_replace;
  ZOBUCost max_block_zobu_cost;
  friend bool operator==(const MempoolInfo&, const MempoolInfo&) = default;
};

// The pool's state at one moment; `time` is the node's Unix time.
struct FeeMempoolInfo {
  MempoolInfo mempool_info;
  ZOBUCost current_mempool_cost;
  std::uint64_t current_mempool_fees = 0;
  double time = 0.0;
};

// The snapshot before the pool reported anything.
inline FeeMempoolInfo EmptyFeeMempoolInfo() {
  return FeeMempoolInfo{MempoolInfo{uint64(0), FeeRate::create(uint64(0), uint64(1)), uint64(0)}, uint64(0), 0,
                        std::numeric_limits<double>::lowest()};
}

// A transaction block and the pool items it included.
struct FeeBlockInfo {
  uint32 block_height;
  std::vector<MempoolItemInfo> included_items;
};

// What the mempool and its readers use of an estimator, in call order.
class FeeEstimatorInterface {
 public:
  virtual ~FeeEstimatorInterface() = default;
  // A new transaction peak is being processed (may come more than once
  // before new_block).
  virtual void new_block_height(uint32 height) = 0;
  virtual void new_block(const FeeBlockInfo& block_info) = 0;
  virtual void add_mempool_item(const FeeMempoolInfo& mempool_info, const MempoolItemInfo& item) = 0;
  // An item left the pool without being mined.
  virtual void remove_mempool_item(const FeeMempoolInfo& mempool_info, const MempoolItemInfo& item) = 0;
  // The rate that gets a transaction included within that many seconds; 0
  // without an estimate.
  virtual FeeRateV2 estimate_fee_rate(std::uint64_t time_offset_seconds) const = 0;
  virtual ZOBUCost mempool_size() const = 0;
  virtual ZOBUCost mempool_max_size() const = 0;
  virtual FeeMempoolInfo get_mempool_info() const = 0;
};

}  // namespace morv
