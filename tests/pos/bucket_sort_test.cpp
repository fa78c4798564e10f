#include <gtest/gtest.h>

#include <random>

#include "morv/pos/plotter_core.hpp"

namespace morv::pos::detail {
namespace {

// The plotters' sort must give exactly the entry order (y, meta, left,
// offset) with the bucket bounds, also for inputs unlike a table's: residues
// crowded together, equal y values, empty and single-entry buckets.
TEST(BucketSort, GivesTheEntryOrderAndTheBucketBounds) {
  struct Case {
    const char* what;
    std::uint64_t first_bucket, buckets, entries;
    std::uint32_t residues;  // residues are drawn from [0, residues)
    std::uint64_t metas;     // meta values are drawn from [0, metas)
  } cases[] = {
      {"table-like", 0, 64, 64 * 256, kBucketWidth, 1u << 30},
      {"buckets starting further on", 4096, 16, 16 * 300, kBucketWidth, 1u << 30},
      {"residues crowded into a few groups", 0, 8, 8 * 400, 200, 1u << 30},
      {"equal y, then equal meta", 0, 4, 4 * 300, 3, 2},
      {"mostly empty buckets", 0, 1024, 50, kBucketWidth, 1u << 30},
      {"one entry", 7, 1, 1, kBucketWidth, 1},
  };
  WorkerPool pool(3);
  SortScratch scratch;
  for (const auto& c : cases) {
    std::mt19937_64 random(c.entries);
    std::vector<WideEntry> in(c.entries), out(c.entries);
    for (auto& e : in) {
      const std::uint64_t bucket = c.first_bucket + random() % c.buckets;
      e.y = bucket << kBucketBits | random() % c.residues;
      e.meta = {};
      e.meta[15] = static_cast<std::uint8_t>(random() % c.metas);
      e.left = random() % 4;
      e.offset = static_cast<std::uint16_t>(random() % 3);
    }
    bucket_sort<WideEntry>(in, out, c.first_bucket, c.buckets, pool, scratch);
    std::vector<WideEntry> expected = in;
    std::sort(expected.begin(), expected.end(), EntryLess{});
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return !EntryLess{}(a, b) && !EntryLess{}(b, a);
    })) << c.what;
    ASSERT_EQ(scratch.start.size(), c.buckets + 1) << c.what;
    for (std::uint64_t b = 0; b < c.buckets; ++b)
      for (std::uint64_t i = scratch.start[b]; i < scratch.start[b + 1]; ++i)
        ASSERT_EQ(bucket_of(out[i].y), c.first_bucket + b) << c.what << ", entry " << i;
    EXPECT_EQ(scratch.start[c.buckets], c.entries) << c.what;
  }
}

}  // namespace
}  // namespace morv::pos::detail
