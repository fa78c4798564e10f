/*
 * Sorts transactions into fee-rate buckets and keeps decaying counts of how they fared, from which
 * a median rate is read for a block target. FeeTracker works out an item's bucket once and passes
 * it to three FeeStat horizons that differ in length, scale and decay. Waiting transactions sit in
 * a ring of slots indexed by height modulo the horizon's length, so a block must advance the ring
 * before its items are removed and counted. Estimates walk the buckets from the highest rate down.
 */
#include "morv/full_node/fee_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/full_node/exact_rate.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

const Logger& tracker_log() {
  static const Logger log("morv.full_node.fee_tracker");
  return log;
}

std::size_t clamp_bucket(std::size_t below) {
  const std::size_t last = fee_rate_buckets().size() - 1;
  return below == 0 ? 0 : std::min(below - 1, last);
}

void check_bucket(std::size_t bucket, std::size_t count) {
  if (bucket >= count) throw std::out_of_range(fmt::format("bucket index ({}) out of range (0, {})", bucket, count));
}

}  // namespace

// Built once, on first use. The binary searches in get_bucket_index rely on the ascending order,
// and the size fixes the bucket count of each FeeStat.
const std::vector<double>& fee_rate_buckets() {
  static const std::vector<double> buckets = [] {
    std::vector<double> b;
    for (double rate = INITIAL_STEP; rate < MAX_FEE_RATE; rate *= STEP_SIZE) b.push_back(rate);
    b.push_back(INFINITE_FEE_RATE);
    return b;
  }();
  return buckets;
}

std::size_t get_bucket_index(double rate) {
  const std::vector<double>& b = fee_rate_buckets();
  return clamp_bucket(static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), rate) - b.begin()));
}

std::size_t get_bucket_index(std::uint64_t fee, std::uint64_t cost) {
  const std::vector<double>& b = fee_rate_buckets();
  // Widened first, since fee * 1000 can exceed 64 bits. With fee 6 and cost 1000 the rate is 6.0;
  // the boundaries 5, 5.25, 5.5125 and about 5.788 lie below it, so the bucket is 4 - 1 = 3.
  const unsigned __int128 num = static_cast<unsigned __int128>(fee) * 1000;
  const auto below = std::partition_point(
      b.begin(), b.end(), [&](double boundary) { return compare_rate(num, cost, boundary) > 0; });
  return clamp_bucket(static_cast<std::size_t>(below - b.begin()));
}

FeeStat::FeeStat(std::string name, int max_periods, int scale, double decay)
    : name_(std::move(name)),
      max_periods_(max_periods),
      scale_(scale),
      decay_(decay),
      buckets_(fee_rate_buckets().size()),
      confirmed_average_(max_periods, std::vector<double>(buckets_)),
      failed_average_(max_periods, std::vector<double>(buckets_)),
      tx_ct_avg_(buckets_),
      m_fee_rate_avg_(buckets_),
      unconfirmed_txs_(max_periods * scale, std::vector<std::int64_t>(buckets_)),
      old_unconfirmed_txs_(buckets_) {}

void FeeStat::new_block(std::uint32_t height) {
  // The ring has come round: on the medium horizon height 100 maps to slot 100 mod 48 = 4, which
  // also served height 52. Its leftovers move to the old count so that the slot starts empty.
  std::vector<std::int64_t>& slot = unconfirmed_txs_[height % static_cast<std::uint32_t>(max_confirms())];
  for (std::size_t b = 0; b < buckets_; ++b) {
    old_unconfirmed_txs_[b] += slot[b];
    slot[b] = 0;
  }
  for (int i = 0; i < max_periods_; ++i) {
    for (std::size_t b = 0; b < buckets_; ++b) {
      confirmed_average_[i][b] *= decay_;
      failed_average_[i][b] *= decay_;
    }
  }
  // The count and the rate sum shrink by the same factor, so decay leaves their quotient, the mean
  // rate of a bucket, as it was.
  for (std::size_t b = 0; b < buckets_; ++b) {
    tx_ct_avg_[b] *= decay_;
    m_fee_rate_avg_[b] *= decay_;
  }
}

void FeeStat::tx_confirmed(std::int64_t blocks_to_confirm, double rate, std::size_t bucket) {
  if (blocks_to_confirm < 1) throw ValueError("tx_confirmed called with < 1 block to confirm");
  check_bucket(bucket, buckets_);
  // Rounded up: 3 blocks at scale 2 are 2 periods, so indices 1 and up are raised. Beyond the
  // horizon the loop adds nothing, yet tx_ct_avg_ still grows, which lowers the success share.
  const std::int64_t periods_to_confirm = (blocks_to_confirm + scale_ - 1) / scale_;
  // Also in the last period, so that every target of the horizon has data.
  for (std::int64_t i = periods_to_confirm - 1; i < max_periods_; ++i) confirmed_average_[i][bucket] += 1;
  tx_ct_avg_[bucket] += 1;
  m_fee_rate_avg_[bucket] += rate;
}

void FeeStat::add_tx(std::uint32_t latest_seen_height, std::size_t bucket) {
  check_bucket(bucket, buckets_);
  unconfirmed_txs_[latest_seen_height % static_cast<std::uint32_t>(max_confirms())][bucket] += 1;
}

void FeeStat::remove_tx(std::uint32_t latest_seen_height, std::uint32_t height_added, std::size_t bucket,
                        bool mined) {
  check_bucket(bucket, buckets_);
  const std::int64_t blocks_ago =
      latest_seen_height == 0 ? 0 : static_cast<std::int64_t>(latest_seen_height) - height_added;
  if (blocks_ago < 0) return;
  // At exactly max_confirms() blocks new_block has already emptied the slot into the old count,
  // hence >= here.
  if (blocks_ago >= max_confirms()) {
    if (old_unconfirmed_txs_[bucket] > 0) --old_unconfirmed_txs_[bucket];
  } else {
    std::int64_t& waiting = unconfirmed_txs_[height_added % static_cast<std::uint32_t>(max_confirms())][bucket];
    if (waiting > 0) --waiting;
  }
  // With scale 2, a wait of 5 blocks marks periods 0, 1 and 2, and one of 4 blocks marks 0 and 1;
  // a wait shorter than one period is no failure.
  if (mined || blocks_ago < scale_) return;
  // Failed in every period i with i < blocks_ago / scale.
  for (int i = 0; i < max_periods_ && static_cast<std::int64_t>(i) * scale_ < blocks_ago; ++i) {
    failed_average_[i][bucket] += 1;
  }
}

EstimateResult FeeStat::estimate_median_val(std::int64_t conf_target, double sufficient_tx_val,
                                            double success_break_point, std::uint32_t block_height) const {
  if (conf_target < 0) {
    throw ValueError(
        fmt::format("Bad argument to estimate_median_val: conf_target must be >= 0. Got {}", conf_target));
  }
  EstimateResult result;
  const std::int64_t period_target = (conf_target + scale_ - 1) / scale_;
  // Target 0 and targets past the horizon, above 48 blocks on the medium one, give the default
  // result with median -1.
  if (period_target - 1 < 0 || period_target - 1 >= max_periods_) return result;
  const std::vector<double>& boundaries = fee_rate_buckets();
  const std::size_t p = static_cast<std::size_t>(period_target - 1);
  const std::int64_t confirms = max_confirms();
  const std::size_t max_bucket = buckets_ - 1;

  double n_conf = 0, total_num = 0, fail_num = 0, extra_num = 0;
  std::size_t cur_near = max_bucket, cur_far = max_bucket, best_near = max_bucket, best_far = max_bucket;
  bool found_answer = false, new_bucket_range = true, passing = true;
  auto range = [&](std::size_t low, std::size_t high) {
    return EstimatorBucket{low > 0 ? boundaries[low - 1] : 0.0, boundaries[high], n_conf, total_num,
                           extra_num, fail_num};
  };
  for (std::size_t b = max_bucket + 1; b-- > 0;) {
    if (new_bucket_range) {
      cur_near = b;
      new_bucket_range = false;
    }
    cur_far = b;
    n_conf += confirmed_average_[p][b];
    total_num += tx_ct_avg_[b];
    fail_num += failed_average_[p][b];
    // Adds those still waiting after conf_target blocks or more. The second modulo keeps the slot
    // from going negative: height 10 less 12 is -2, which becomes slot 46 of 48.
    for (std::int64_t c = conf_target; c < confirms; ++c) {
      const std::int64_t slot = ((static_cast<std::int64_t>(block_height) - c) % confirms + confirms) % confirms;
      extra_num += static_cast<double>(unconfirmed_txs_[static_cast<std::size_t>(slot)][b]);
    }
    extra_num += static_cast<double>(old_unconfirmed_txs_[b]);
    // A steady x transactions per block settles near x / (1 - decay), so the bar is a rate per
    // block: on the medium horizon 0.01 / 0.0048, about 2.08. Below it the range takes in the next
    // lower bucket.
    if (total_num < sufficient_tx_val / (1 - decay_)) continue;
    const double pct = n_conf / (total_num + fail_num + extra_num);
    if (pct < success_break_point) {
      if (passing) {
        // Only the first failure since the last pass is recorded. The sums are kept, so lower
        // buckets may still lift the range to the threshold.
        result.fail_bucket = range(cur_far, cur_near);
        passing = false;
      }
      continue;
    }
    found_answer = true;
    passing = true;
    // Copied before the sums are cleared for the next range; start and end are filled in after the
    // walk, from the last range that passed.
    result.pass_bucket = EstimatorBucket{0.0, 0.0, n_conf, total_num, extra_num, fail_num};
    n_conf = total_num = fail_num = extra_num = 0;
    best_near = cur_near;
    best_far = cur_far;
    new_bucket_range = true;
  }

  const std::size_t min_bucket = std::min(best_near, best_far);
  const std::size_t max_best = std::max(best_near, best_far);
  double tx_sum = 0;
  for (std::size_t j = min_bucket; j <= max_best; ++j) tx_sum += tx_ct_avg_[j];
  if (found_answer && tx_sum != 0) {
    // Finds the bucket holding the middle transaction: counts 2, 5, 3 have half 5, the first
    // bucket leaves 3, and the second covers it. The answer is that bucket's mean rate.
    tx_sum /= 2;
    for (std::size_t j = min_bucket; j <= max_best; ++j) {
      if (tx_ct_avg_[j] < tx_sum) {
        tx_sum -= tx_ct_avg_[j];
      } else {
        result.median = m_fee_rate_avg_[j] / tx_ct_avg_[j];
        break;
      }
    }
    result.pass_bucket.start = min_bucket > 0 ? boundaries[min_bucket - 1] : 0.0;
    result.pass_bucket.end = boundaries[max_best];
  }
  // Passing until an unfinished range of buckets with too little data: that
  // range counts as failing.
  if (passing && !new_bucket_range) result.fail_bucket = range(cur_far, cur_near);
  return result;
}

double FeeStat::confirmed_average(int period, std::size_t bucket) const {
  return confirmed_average_.at(period).at(bucket);
}
double FeeStat::failed_average(int period, std::size_t bucket) const { return failed_average_.at(period).at(bucket); }
std::int64_t FeeStat::unconfirmed_txs(int slot, std::size_t bucket) const {
  return unconfirmed_txs_.at(slot).at(bucket);
}

FeeTracker::FeeTracker()
    : short_("short", SHORT_BLOCK_PERIOD, SHORT_SCALE, SHORT_DECAY),
      med_("medium", MED_BLOCK_PERIOD, MED_SCALE, MED_DECAY),
      long_("long", LONG_BLOCK_PERIOD, LONG_SCALE, LONG_DECAY) {}

namespace {

double rate_of(const MempoolItemInfo& item) {
  return static_cast<double>(static_cast<unsigned __int128>(item.fee) * 1000) / static_cast<double>(item.cost);
}

}  // namespace

void FeeTracker::process_block(uint32 block_height, const std::vector<MempoolItemInfo>& items) {
  const std::uint32_t height = block_height.value();
  if (height <= latest_seen_height_) return;  // a reorganisation, or seen
  latest_seen_height_ = height;
  // Runs before the items, so that remove_tx finds those that waited the full horizon in the old
  // count. A block without items still decays the averages.
  for (FeeStat* s : {&short_, &med_, &long_}) s->new_block(height);
  for (const MempoolItemInfo& item : items) {
    const std::uint32_t added = item.height_added_to_mempool.value();
    const std::size_t bucket = get_bucket_index(item.fee, item.cost);
    // A mined item no longer waits.
    for (FeeStat* s : {&short_, &med_, &long_}) s->remove_tx(height, added, bucket, true);
    const std::int64_t blocks_to_confirm = static_cast<std::int64_t>(height) - added;
    // tx_confirmed throws below 1, so an item recorded at this height or above is left out of the
    // confirmations.
    if (blocks_to_confirm <= 0) continue;
    const double rate = rate_of(item);
    for (FeeStat* s : {&short_, &med_, &long_}) s->tx_confirmed(blocks_to_confirm, rate, bucket);
  }
  if (first_recorded_height_ == 0 && !items.empty()) {
    first_recorded_height_ = height;
    tracker_log().info("Fee Estimator first recorded height: {}", height);
  }
}

void FeeTracker::add_tx(const MempoolItemInfo& item) {
  if (item.height_added_to_mempool.value() < latest_seen_height_) {
    tracker_log().info("Processing Item from pending pool: cost={} fee={}", item.cost, item.fee);
  }
  const std::size_t bucket = get_bucket_index(item.fee, item.cost);
  for (FeeStat* s : {&short_, &med_, &long_}) s->add_tx(latest_seen_height_, bucket);
}

void FeeTracker::remove_tx(const MempoolItemInfo& item) {
  const std::size_t bucket = get_bucket_index(item.fee, item.cost);
  for (FeeStat* s : {&short_, &med_, &long_}) {
    // The false marks the item as unmined, so a long enough wait counts as a failure;
    // process_block takes out mined items itself.
    s->remove_tx(latest_seen_height_, item.height_added_to_mempool.value(), bucket, false);
  }
}

EstimateResult FeeTracker::estimate_fee(std::int64_t target_blocks) const {
  return med_.estimate_median_val(target_blocks, SUFFICIENT_FEE_TXS, SUCCESS_PCT, latest_seen_height_);
}

}  // namespace morv
