/*
 * Turns a wait in seconds into a block target, asks the shared FeeTracker for an estimate and
 * converts the answer from thousandths to grints per cost unit. Pool additions and removals update
 * both the tracker and the stored pool snapshot, while new blocks reach the tracker alone.
 */
#include "morv/full_node/fee_estimator.hpp"

#include <algorithm>

namespace morv {

FeeEstimateV2 SmartFeeEstimator::get_estimate(std::uint64_t time_offset_seconds) const {
  // The + 1 keeps the target at one block or more: 0 to 39 seconds ask for 1 block, 60 seconds for
  // 60 / 40 + 1 = 2.
  const std::uint64_t target_blocks = time_offset_seconds / SECONDS_PER_BLOCK + 1;
  const EstimateResult r = tracker_.estimate_fee(static_cast<std::int64_t>(target_blocks));
  FeeEstimateV2 estimate{std::nullopt, uint64(time_offset_seconds), FeeRateV2{0.0}};
  if (r.median != -1) {
    estimate.estimated_fee_rate.grints_per_zobu_cost = r.median / 1000;
  } else if (r.fail_bucket.start > 0) {
    const std::vector<double>& boundaries = fee_rate_buckets();
    const std::size_t i = std::min(get_bucket_index(r.fail_bucket.start) + 3, boundaries.size() - 1);
    estimate.estimated_fee_rate.grints_per_zobu_cost = boundaries[i] / 1000;
  } else {
    estimate.error = "Not enough data";
  }
  return estimate;
}

void BitcoinFeeEstimator::new_block(const FeeBlockInfo& block_info) {
  tracker_.process_block(block_info.block_height, block_info.included_items);
}

void BitcoinFeeEstimator::add_mempool_item(const FeeMempoolInfo& mempool_info, const MempoolItemInfo& item) {
  last_mempool_info_ = mempool_info;
  tracker_.add_tx(item);
}

void BitcoinFeeEstimator::remove_mempool_item(const FeeMempoolInfo& mempool_info, const MempoolItemInfo& item) {
  last_mempool_info_ = mempool_info;
  tracker_.remove_tx(item);
}

// The error text is dropped here, so a caller sees a lack of data only as rate 0.
FeeRateV2 BitcoinFeeEstimator::estimate_fee_rate(std::uint64_t time_offset_seconds) const {
  return fee_rate_estimator_.get_estimate(time_offset_seconds).estimated_fee_rate;
}

std::unique_ptr<BitcoinFeeEstimator> create_bitcoin_fee_estimator(std::uint64_t max_block_cost_zobu) {
  return std::make_unique<BitcoinFeeEstimator>(max_block_cost_zobu);
}

}  // namespace morv
