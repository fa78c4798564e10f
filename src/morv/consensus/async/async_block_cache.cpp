/*
 * Answers the awaitable chain reads from a BlockCache held in memory. Each body makes one call on
 * cache_ and ends with co_return; as none contains a co_await, the work on the cache is over
 * before anything else on the loop can get in between. Results are handed back by value through
 * the task.
 */
#include "morv/consensus/async/async_block_cache.hpp"

namespace morv {

async::Task<void> AsyncBlockCache::warmup(uint32 fork_point_height) {
  cache_.warmup(fork_point_height);
  // The co_return makes this a coroutine; without it the body would have to build and return a
  // Task itself.
  co_return;
}

async::Task<std::optional<BlockRecord>> AsyncBlockCache::get_block_record_from_db(bytes32 header_hash) {
  co_return cache_.get_block_record_from_db(header_hash);
}

async::Task<std::unordered_map<bytes32, BlockRecord>> AsyncBlockCache::get_block_records_in_range(uint32 start,
                                                                                                   uint32 stop) {
  co_return cache_.get_block_records_in_range(start, stop);
}

async::Task<std::unordered_map<bytes32, HeaderBlock>> AsyncBlockCache::get_header_blocks_in_range(uint32 start,
                                                                                                   uint32 stop,
                                                                                                   bool tx_filter) {
  co_return cache_.get_header_blocks_in_range(start, stop, tx_filter);
}

async::Task<std::optional<HeaderBlock>> AsyncBlockCache::get_header_block_by_height(uint32 height,
                                                                                    bytes32 header_hash,
                                                                                    bool tx_filter) {
  co_return cache_.get_header_block_by_height(height, header_hash, tx_filter);
}

// The heights are taken by value, so they live in the coroutine's own frame and the caller's
// vector need not outlast the call.
async::Task<std::vector<BlockRecord>> AsyncBlockCache::get_block_records_at(std::vector<uint32> heights) {
  co_return cache_.get_block_records_at(heights);
}

async::Task<void> AsyncBlockCache::persist_sub_epoch_challenge_segments(
    bytes32 ses_block_hash, std::vector<SubEpochChallengeSegment> segments) {
  cache_.persist_sub_epoch_challenge_segments(ses_block_hash, std::move(segments));
  co_return;
}

async::Task<std::optional<std::vector<SubEpochChallengeSegment>>> AsyncBlockCache::get_sub_epoch_challenge_segments(
    bytes32 ses_block_hash) {
  co_return cache_.get_sub_epoch_challenge_segments(ses_block_hash);
}

}  // namespace morv
