// The fee estimator: bucket boundaries and exact bucket choice, and what it
// answers after sequences of pool and block events.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "morv/full_node/fee_estimator.hpp"

namespace morv {
namespace {

TEST(FeeBuckets, BoundariesAndBucketOfARate) {
  const std::vector<double>& b = fee_rate_buckets();
  ASSERT_EQ(b.size(), 327u);
  EXPECT_EQ(b[0], 5.0);
  EXPECT_EQ(b[1], 5.25);
  EXPECT_EQ(b[2], 5.5125);
  EXPECT_NEAR(b[325], 38502790.13, 0.01);
  EXPECT_EQ(b[326], 1e9);

  struct Case {
    std::uint64_t fee, cost;
    std::size_t bucket;
  };
  const Case cases[] = {
      {0, 1, 0},             // nothing
      {1, 200, 0},           // exactly 5.0
      {21, 4000, 0},         // exactly 5.25: the top of bucket 0
      {5251, 1000000, 1},    // just above 5.25
      {1000000, 1, 325},     // exactly 1e9
      {1000001, 1, 326},     // above the last boundary
      {1ULL << 50, 1, 326},  // far above
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_bucket_index(c.fee, c.cost), c.bucket) << c.fee << "/" << c.cost;
  }
  // A whole fee per cost of 5 (rate 5000) sits below its bucket's upper
  // boundary, the first boundary at or above it.
  const std::size_t five = get_bucket_index(5, 1);
  EXPECT_LT(b[five], 5000.0);
  EXPECT_GE(b[five + 1], 5000.0);
  EXPECT_EQ(get_bucket_index(5000.0), five);
}

TEST(FeeBuckets, RatesAreComparedWithBoundariesExactly) {
  // fee * 1000 / cost lies a fraction of a double's precision above boundary
  // k: dividing in doubles lands on the boundary itself (bucket k - 1), the
  // exact comparison puts it above (bucket k).
  const std::vector<double>& b = fee_rate_buckets();
  for (std::size_t k : {10u, 100u, 300u}) {
    int e = 0;
    const double m = std::frexp(b[k], &e);
    const auto mantissa = static_cast<unsigned __int128>(std::ldexp(m, 53));
    e -= 53;  // b[k] = mantissa * 2^e
    const int shift = 11;
    const unsigned __int128 scaled = mantissa << shift;  // b[k] * cost, cost = 2^(shift - e)
    const unsigned __int128 num = scaled + (1000 - static_cast<unsigned>(scaled % 1000));
    const std::uint64_t fee = static_cast<std::uint64_t>(num / 1000);
    const std::uint64_t cost = std::uint64_t{1} << (shift - e);
    ASSERT_EQ(static_cast<double>(num) / static_cast<double>(cost), b[k]);
    EXPECT_EQ(get_bucket_index(static_cast<double>(num) / static_cast<double>(cost)), k - 1);
    EXPECT_EQ(get_bucket_index(fee, cost), k) << "k=" << k;
  }
}

MempoolItemInfo item(std::uint64_t fee_per_cost, std::uint32_t height_added) {
  return MempoolItemInfo{1'000'000, fee_per_cost * 1'000'000, uint32(height_added)};
}

std::vector<MempoolItemInfo> items(int n, std::uint64_t fee_per_cost, std::uint32_t height_added) {
  return std::vector<MempoolItemInfo>(n, item(fee_per_cost, height_added));
}

struct Pool {
  BitcoinFeeEstimator estimator{5'500'000'000};
  void add(const std::vector<MempoolItemInfo>& xs) {
    for (const MempoolItemInfo& i : xs) estimator.add_mempool_item(EmptyFeeMempoolInfo(), i);
  }
  void remove(const std::vector<MempoolItemInfo>& xs) {
    for (const MempoolItemInfo& i : xs) estimator.remove_mempool_item(EmptyFeeMempoolInfo(), i);
  }
  void block(std::uint32_t height, std::vector<MempoolItemInfo> included = {}) {
    estimator.new_block_height(uint32(height));
    estimator.new_block(FeeBlockInfo{uint32(height), std::move(included)});
  }
  double rate(std::uint64_t seconds) const { return estimator.estimate_fee_rate(seconds).grints_per_zobu_cost; }
};

TEST(FeeEstimator, NoEstimateBeforeAnyConfirmation) {
  Pool p;
  EXPECT_EQ(p.rate(0), 0.0);
  p.block(1);
  p.add(items(100, 10, 1));
  p.block(2);
  for (std::uint64_t t : {0, 60, 1000}) EXPECT_EQ(p.rate(t), 0.0) << t;
  EXPECT_EQ(p.estimator.tracker().first_recorded_height(), 0u);
}

TEST(FeeEstimator, ItemsMinedAtOnceSetTheRateForEveryTargetOfTheHorizon) {
  Pool p;
  p.block(1);
  const auto xs = items(100, 10, 1);
  p.add(xs);
  p.block(2, xs);
  EXPECT_EQ(p.estimator.tracker().first_recorded_height(), 2u);
  struct Case {
    std::uint64_t seconds;
    double rate;
  };
  // 0-39 s target one block, 1880 s 48 blocks (the horizon's last period),
  // 1920 s 49 blocks: beyond the medium horizon.
  for (const Case& c : {Case{0, 10}, Case{39, 10}, Case{40, 10}, Case{1880, 10}, Case{1920, 0}, Case{5000, 0}}) {
    EXPECT_DOUBLE_EQ(p.rate(c.seconds), c.rate) << c.seconds;
  }
  EXPECT_EQ(fee_rate_v2_to_v1(FeeRateV2{10.0}).grints_per_zobu_cost, 10u);
  EXPECT_EQ(fee_rate_v2_to_v1(FeeRateV2{10.2}).grints_per_zobu_cost, 11u);

  // A block at a height already seen changes nothing.
  p.block(2, items(100, 1000, 1));
  p.block(1, items(100, 1000, 0));
  EXPECT_DOUBLE_EQ(p.rate(0), 10.0);

  // Mined items stop counting as waiting: the rate holds block after block.
  for (std::uint32_t h = 3; h < 100; ++h) {
    const auto more = items(10, 10, h - 1);
    p.add(more);
    p.block(h, more);
  }
  EXPECT_DOUBLE_EQ(p.rate(0), 10.0);
  EXPECT_DOUBLE_EQ(p.rate(1880), 10.0);
}

TEST(FeeEstimator, PatientTransactionsPayLess) {
  // High-rate items are mined after one block, low-rate ones after ten.
  Pool p;
  p.block(1);
  const auto high = items(50, 20, 1);
  const auto low = items(50, 6, 1);
  p.add(high);
  p.add(low);
  p.block(2, high);
  for (std::uint32_t h = 3; h <= 10; ++h) p.block(h);
  p.block(11, low);
  struct Case {
    std::uint64_t seconds;  // target blocks = seconds / 40 + 1; medium periods are 2 blocks
    double rate;
  };
  for (const Case& c : {Case{0, 20}, Case{280, 20}, Case{320, 6}, Case{360, 6}, Case{440, 6}, Case{1880, 6}}) {
    EXPECT_DOUBLE_EQ(p.rate(c.seconds), c.rate) << c.seconds;
  }
}

TEST(FeeEstimator, WithoutAPassingRangeAnswersThreeBucketsAboveTheFailingOne) {
  // Everything was mined, but only after 20 blocks: too slow for one block.
  Pool p;
  p.block(1);
  const auto xs = items(50, 10, 1);
  p.add(xs);
  for (std::uint32_t h = 2; h <= 20; ++h) p.block(h);
  p.block(21, xs);
  const std::vector<double>& b = fee_rate_buckets();
  const std::size_t bucket = get_bucket_index(10'000.0);
  // The failing range starts at boundary bucket - 1, whose own bucket is
  // bucket - 2; three above that is the upper boundary of the items' bucket.
  EXPECT_DOUBLE_EQ(p.rate(0), b[bucket + 1] / 1000);
  EXPECT_DOUBLE_EQ(p.rate(1000), 10.0);  // 26 blocks: within target
}

TEST(FeeEstimator, RemovalCountsFailuresForThePeriodsWaited) {
  Pool p;
  p.block(3);
  const std::size_t bucket = get_bucket_index(10'000.0);
  const FeeStat& med = p.estimator.tracker().med_horizon();
  p.add(items(1, 10, 3));
  EXPECT_EQ(med.unconfirmed_txs(3, bucket), 1);
  // Removed at the height it came in: out of the waiting slot, no failure.
  p.remove(items(1, 10, 3));
  EXPECT_EQ(med.unconfirmed_txs(3, bucket), 0);
  EXPECT_EQ(med.failed_average(0, bucket), 0.0);

  // Removed 5 blocks later: failed in periods 0 and 1 (2 blocks each) and 2
  // (5 / 2 = 2.5 periods ago).
  p.add(items(1, 10, 3));
  for (std::uint32_t h = 4; h <= 8; ++h) p.block(h);
  p.remove(items(1, 10, 3));
  for (int period : {0, 1, 2}) EXPECT_EQ(med.failed_average(period, bucket), 1.0) << period;
  EXPECT_EQ(med.failed_average(3, bucket), 0.0);
  EXPECT_EQ(med.unconfirmed_txs(3, bucket), 0);

  // After max_confirms blocks a waiting item is old; removal takes it from there.
  p.add(items(1, 10, 8));
  for (std::uint32_t h = 9; h <= 8 + 48; ++h) p.block(h);
  EXPECT_EQ(med.old_unconfirmed_txs(bucket), 1);
  p.remove(items(1, 10, 8));
  EXPECT_EQ(med.old_unconfirmed_txs(bucket), 0);
}

TEST(FeeEstimator, ReportsTheLastSnapshotAndRefusesBadArguments) {
  Pool p;
  EXPECT_EQ(p.estimator.mempool_size(), 0u);
  const FeeMempoolInfo info{MempoolInfo{uint64(1000), FeeRate{uint64(5)}, uint64(100)}, uint64(30), 7, 1234.5};
  p.estimator.add_mempool_item(info, item(1, 0));
  EXPECT_EQ(p.estimator.mempool_size(), 30u);
  EXPECT_EQ(p.estimator.mempool_max_size(), 1000u);
  EXPECT_EQ(p.estimator.get_mempool_info().time, 1234.5);
  EXPECT_THROW(p.estimator.tracker().med_horizon().estimate_median_val(-1, 0.01, 0.85, 0), ValueError);
}

}  // namespace
}  // namespace morv
