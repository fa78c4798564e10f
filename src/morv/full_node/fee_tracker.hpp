#pragma once
// Confirmation statistics per fee-rate bucket over three horizons, learnt
// from the node's own mempool: how many transactions of each rate were
// mined within how many blocks, how many left the pool unmined, and how
// many still wait. Counts decay every block; estimates read the medium
// horizon. Rates here are thousandths of a grint per cost unit. Loop-only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morv/full_node/fee_estimation.hpp"

namespace morv {

inline constexpr double INITIAL_STEP = 5.0;
inline constexpr double STEP_SIZE = 1.05;
inline constexpr double MAX_FEE_RATE = 40000000.0;
inline constexpr double INFINITE_FEE_RATE = 1000000000.0;
inline constexpr std::uint64_t SECONDS_PER_BLOCK = 40;
inline constexpr double SUCCESS_PCT = 0.85;
inline constexpr double SUFFICIENT_FEE_TXS = 0.01;
inline constexpr int SHORT_BLOCK_PERIOD = 12, SHORT_SCALE = 1;
inline constexpr double SHORT_DECAY = 0.962;
inline constexpr int MED_BLOCK_PERIOD = 24, MED_SCALE = 2;
inline constexpr double MED_DECAY = 0.9952;
inline constexpr int LONG_BLOCK_PERIOD = 42, LONG_SCALE = 24;
inline constexpr double LONG_DECAY = 0.99931;

// 5.0, then each boundary times 1.05 while below MAX_FEE_RATE, then
// INFINITE_FEE_RATE: 327 boundaries.
const std::vector<double>& fee_rate_buckets();

// The bucket of a rate: the number of boundaries below it, less one,
// within 0 .. 326. Bucket i holds the rates above boundary i up to and
// including boundary i + 1, and bucket 0 every rate up to 5.0.
std::size_t get_bucket_index(double rate);
// The same for the rate fee / cost * 1000, compared exactly (cost > 0).
std::size_t get_bucket_index(std::uint64_t fee, std::uint64_t cost);

// A range of buckets of a median walk, with its sums.
struct EstimatorBucket {
  double start = 0.0;
  double end = 0.0;
  double within_target = 0.0;
  double total_confirmed = 0.0;
  double in_mempool = 0.0;
  double left_mempool = 0.0;
};

struct EstimateResult {
  double median = -1.0;  // -1: none
  EstimatorBucket pass_bucket;
  EstimatorBucket fail_bucket;
};

// One horizon. Period i counts what confirmed within (i + 1) * scale blocks.
class FeeStat {
 public:
  FeeStat(std::string name, int max_periods, int scale, double decay);

  const std::string& name() const { return name_; }
  int max_periods() const { return max_periods_; }
  int max_confirms() const { return max_periods_ * scale_; }
  int scale() const { return scale_; }
  double decay() const { return decay_; }

  // A new block: the waiting slot of this height becomes old, then every
  // average decays.
  void new_block(std::uint32_t height);
  void tx_confirmed(std::int64_t blocks_to_confirm, double rate, std::size_t bucket);
  void add_tx(std::uint32_t latest_seen_height, std::size_t bucket);
  // An item left the pool: out of the waiting counts, and a failure for
  // every period it waited through unless `mined`.
  void remove_tx(std::uint32_t latest_seen_height, std::uint32_t height_added, std::size_t bucket, bool mined);
  EstimateResult estimate_median_val(std::int64_t conf_target, double sufficient_tx_val, double success_break_point,
                                     std::uint32_t block_height) const;

  // Read-only views of the statistics.
  double confirmed_average(int period, std::size_t bucket) const;
  double failed_average(int period, std::size_t bucket) const;
  double tx_ct_avg(std::size_t bucket) const { return tx_ct_avg_.at(bucket); }
  std::int64_t unconfirmed_txs(int slot, std::size_t bucket) const;
  std::int64_t old_unconfirmed_txs(std::size_t bucket) const { return old_unconfirmed_txs_.at(bucket); }

 private:
  std::string name_;
  int max_periods_;
  int scale_;
  double decay_;
  std::size_t buckets_;
  std::vector<std::vector<double>> confirmed_average_;  // [period][bucket]
  std::vector<std::vector<double>> failed_average_;     // [period][bucket]
  std::vector<double> tx_ct_avg_;
  std::vector<double> m_fee_rate_avg_;
  std::vector<std::vector<std::int64_t>> unconfirmed_txs_;  // [height mod max_confirms][bucket]
  std::vector<std::int64_t> old_unconfirmed_txs_;
};

class FeeTracker {
 public:
  FeeTracker();

  // A transaction block and the pool items it included. Heights at or below
  // the last one seen are ignored.
  void process_block(uint32 block_height, const std::vector<MempoolItemInfo>& items);
  void add_tx(const MempoolItemInfo& item);
  void remove_tx(const MempoolItemInfo& item);

  // On the medium horizon.
  EstimateResult estimate_fee(std::int64_t target_blocks) const;

  const FeeStat& short_horizon() const { return short_; }
  const FeeStat& med_horizon() const { return med_; }
  const FeeStat& long_horizon() const { return long_; }
  std::uint32_t latest_seen_height() const { return latest_seen_height_; }
  std::uint32_t first_recorded_height() const { return first_recorded_height_; }

 private:
  FeeStat short_;
  FeeStat med_;
  FeeStat long_;
  std::uint32_t latest_seen_height_ = 0;
  std::uint32_t first_recorded_height_ = 0;
};

}  // namespace morv
