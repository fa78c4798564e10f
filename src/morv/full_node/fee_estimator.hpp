#pragma once
// The full node's fee estimator: the confirmation tracker fed by the
// mempool, answering which fee per cost unit gets a transaction included
// within a number of seconds. Nothing is kept on disk. Loop-only.

#include <cstdint>
#include <memory>

#include "morv/full_node/fee_estimation.hpp"
#include "morv/full_node/fee_tracker.hpp"

namespace morv {

class SmartFeeEstimator {
 public:
  SmartFeeEstimator(const FeeTracker& tracker, std::uint64_t max_block_cost_zobu)
      : tracker_(tracker), max_block_cost_zobu_(max_block_cost_zobu) {}

  // Targets (t / 40, rounded down) + 1 blocks on the medium horizon: the
  // median rate of the passing range, else three buckets above the failing
  // range, else no estimate ("Not enough data", rate 0).
  FeeEstimateV2 get_estimate(std::uint64_t time_offset_seconds) const;
  std::uint64_t max_block_cost_zobu() const { return max_block_cost_zobu_; }

 private:
  const FeeTracker& tracker_;
  std::uint64_t max_block_cost_zobu_;
};

class BitcoinFeeEstimator : public FeeEstimatorInterface {
 public:
  explicit BitcoinFeeEstimator(std::uint64_t max_block_cost_zobu)
      : fee_rate_estimator_(tracker_, max_block_cost_zobu) {}
  BitcoinFeeEstimator(const BitcoinFeeEstimator&) = delete;
  BitcoinFeeEstimator& operator=(const BitcoinFeeEstimator&) = delete;

  void new_block_height(uint32 height) override { last_block_height_ = height; }
  void new_block(const FeeBlockInfo& block_info) override;
  void add_mempool_item(const FeeMempoolInfo& mempool_info, const MempoolItemInfo& item) override;
  void remove_mempool_item(const FeeMempoolInfo& mempool_info, const MempoolItemInfo& item) override;
  FeeRateV2 estimate_fee_rate(std::uint64_t time_offset_seconds) const override;
  ZOBUCost mempool_size() const override { return last_mempool_info_.current_mempool_cost; }
  ZOBUCost mempool_max_size() const override { return last_mempool_info_.mempool_info.max_size_in_cost; }
  FeeMempoolInfo get_mempool_info() const override { return last_mempool_info_; }

  const FeeTracker& tracker() const { return tracker_; }
  uint32 last_block_height() const { return last_block_height_; }

 private:
  FeeTracker tracker_;
  SmartFeeEstimator fee_rate_estimator_;
  FeeMempoolInfo last_mempool_info_ = EmptyFeeMempoolInfo();
  uint32 last_block_height_;
};

std::unique_ptr<BitcoinFeeEstimator> create_bitcoin_fee_estimator(std::uint64_t max_block_cost_zobu);

}  // namespace morv
