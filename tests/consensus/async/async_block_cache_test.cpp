/*
 * Drives a block cache through the asynchronous chain interface. A coroutine awaits the storage
 * reads on a small event loop, and the test then makes the plain lookups on the same object to
 * show that both reach one cache. The made chain has three blocks, at heights 0 to 2, and a header
 * for the first only. The reads run before a block is removed, since they count on all three being
 * there.
 */
#include "morv/consensus/async/async_block_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async/run_loop.hpp"
#include "consensus/test_chain.hpp"

namespace morv {
namespace {

// The storage reads, awaited through the asynchronous interface as the
// node's callers await them.
async::Task<void> storage_reads(AsyncBlockchainInterface& chain) {
  co_await chain.warmup(uint32(1));
  // fake_hash(1, height) is the hash of a block in the made chain; a first argument of 9 gives one
  // the cache does not hold.
  const std::optional<BlockRecord> one = co_await chain.get_block_record_from_db(test::fake_hash(1, 1));
  EXPECT_EQ(one->height, 1u);
  EXPECT_FALSE(chain.contains_block(test::fake_hash(9, 1)));
  bool missing_failed = false;
  try {
    // A missing block is an exception raised out of the co_await, not an empty optional, although
    // the return type would allow one.
    co_await chain.get_block_record_from_db(test::fake_hash(9, 1));
  } catch (const std::out_of_range&) {
    missing_failed = true;
  }
  EXPECT_TRUE(missing_failed);

  // The ranges are ignored: everything held comes back.
  const auto records = co_await chain.get_block_records_in_range(uint32(0), uint32(0));
  EXPECT_EQ(records.size(), 3u);
  const auto headers = co_await chain.get_header_blocks_in_range(uint32(5), uint32(6), true);
  EXPECT_EQ(headers.size(), 1u);
  // Comes back empty although the cache was given a header for this very hash.
  const auto header = co_await chain.get_header_block_by_height(uint32(0), test::fake_hash(1, 0), true);
  EXPECT_FALSE(header);
  // The heights are asked for out of order, and the records must follow the request and not the
  // chain.
  const std::vector<uint32> heights{uint32(2), uint32(0)};
  const auto at = co_await chain.get_block_records_at(heights);
  EXPECT_EQ(at.size(), 2u);
  if (at.size() == 2) {
    EXPECT_EQ(at[0].height, 2u);
    EXPECT_EQ(at[1].height, 0u);
  }
  bool absent_height_failed = false;
  try {
    // Height 3 is one past the end. A single absent height fails the whole call; the record for
    // height 0 is not returned alone.
    const std::vector<uint32> absent{uint32(0), uint32(3)};
    co_await chain.get_block_records_at(absent);
  } catch (const std::out_of_range&) {
    absent_height_failed = true;
  }
  EXPECT_TRUE(absent_height_failed);

  const bytes32 ses_hash = test::fake_hash(5, 5);
  // Unknown segments are an empty optional, which keeps them apart from an empty list that was
  // stored.
  const auto none = co_await chain.get_sub_epoch_challenge_segments(ses_hash);
  EXPECT_FALSE(none);
  std::vector<SubEpochChallengeSegment> kept{SubEpochChallengeSegment{.sub_epoch_n = uint32(3)}};
  co_await chain.persist_sub_epoch_challenge_segments(ses_hash, std::move(kept));
  const auto segments = co_await chain.get_sub_epoch_challenge_segments(ses_hash);
  EXPECT_TRUE(segments && segments->size() == 1 && (*segments)[0].sub_epoch_n == 3u);
}

TEST(AsyncBlockCacheTest, ReadsAndLookups) {
  const auto maps = test::make_chain(test::ChainShape{.length = 3}, bytes32());
  AsyncBlockCache chain(BlockCache(maps.blocks, {{test::fake_hash(1, 0), HeaderBlock{}}}, maps.heights));
  boost::asio::io_context io{1};
  // The coroutine holds a reference to the cache, which is valid because run_loop returns only
  // when the coroutine is done.
  async::testing::run_loop(io, storage_reads(chain));
  // The lookups reach the same cache.
  EXPECT_EQ(chain.height_to_block_record(uint32(2)).header_hash, test::fake_hash(1, 2));
  EXPECT_EQ(chain.try_block_record(test::fake_hash(1, 1))->height, 1u);
  EXPECT_FALSE(chain.get_peak());
  // Removed through the wrapper and then looked up in the inner cache, so the wrapper cannot be
  // working on a copy.
  chain.remove_block_record(test::fake_hash(1, 1));
  EXPECT_FALSE(chain.cache().contains_block(test::fake_hash(1, 1)));
}

}  // namespace
}  // namespace morv
