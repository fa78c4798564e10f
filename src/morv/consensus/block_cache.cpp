/*
 * Answers block lookups from maps in memory, given at construction and taken as they are, without
 * a check that they agree. Records, headers and summaries are separate maps, and lookups by height
 * go through height_to_hash_ to the record. Adding or removing a record touches the records alone,
 * so the height map has to be right from the start.
 */
#include "morv/consensus/block_cache.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

#include "morv/util/log.hpp"

namespace morv {
namespace {
const Logger& log() {
  static const Logger l("morv.consensus.block_cache");
  return l;
}
}  // namespace

BlockCache::BlockCache(std::unordered_map<bytes32, BlockRecord> blocks,
                       std::unordered_map<bytes32, HeaderBlock> headers,
                       std::unordered_map<uint32, bytes32> height_to_hash,
                       std::unordered_map<uint32, SubEpochSummary> sub_epoch_summaries)
    : blocks_(std::move(blocks)),
      headers_(std::move(headers)),
      height_to_hash_(std::move(height_to_hash)),
      sub_epoch_summaries_(std::move(sub_epoch_summaries)) {}

// The reference stays valid while other records are added, but not after this one is removed.
const BlockRecord& BlockCache::block_record(const bytes32& header_hash) const {
  const auto it = blocks_.find(header_hash);
  if (it == blocks_.end()) throw std::out_of_range(fmt::format("block record {} not in cache", header_hash));
  return it->second;
}

// Either step can throw: for a height without a hash, or for a hash whose record is not held.
const BlockRecord& BlockCache::height_to_block_record(uint32 height) const {
  const auto it = height_to_hash_.find(height);
  if (it == height_to_hash_.end()) throw std::out_of_range(fmt::format("height {} not in cache", height));
  return block_record(it->second);
}

// The map has no order of its own, so the heights are sorted to come out ascending.
std::vector<uint32> BlockCache::get_ses_heights() const {
  std::vector<uint32> heights;
  heights.reserve(sub_epoch_summaries_.size());
  for (const auto& [h, _] : sub_epoch_summaries_) heights.push_back(h);
  std::sort(heights.begin(), heights.end());
  return heights;
}

const SubEpochSummary& BlockCache::get_ses(uint32 height) const {
  const auto it = sub_epoch_summaries_.find(height);
  if (it == sub_epoch_summaries_.end()) throw std::out_of_range(fmt::format("no summary at height {}", height));
  return it->second;
}

// An unknown height is logged and gives none here, while height_to_block_record throws for it.
std::optional<bytes32> BlockCache::height_to_hash(uint32 height) const {
  const auto it = height_to_hash_.find(height);
  if (it == height_to_hash_.end()) {
    log().warning("could not find height in cache {}", height);
    return std::nullopt;
  }
  return it->second;
}

bool BlockCache::contains_block(const bytes32& header_hash) const { return blocks_.contains(header_hash); }

// An unknown hash is ignored. The height entry stays, so contains_height can still be true for a
// height whose record is gone.
void BlockCache::remove_block_record(const bytes32& header_hash) { blocks_.erase(header_hash); }

// A record with the same hash is replaced in place, and references handed out earlier then show
// the new content.
void BlockCache::add_block_record(const BlockRecord& record) { blocks_.insert_or_assign(record.header_hash, record); }

bool BlockCache::contains_height(uint32 height) const { return height_to_hash_.contains(height); }

// The bounds are not applied: callers get the whole map and must pick out the heights they want.
const std::unordered_map<bytes32, BlockRecord>& BlockCache::get_block_records_in_range(uint32, uint32) const {
  return blocks_;
}

const std::unordered_map<bytes32, HeaderBlock>& BlockCache::get_header_blocks_in_range(uint32, uint32,
                                                                                       bool) const {
  return headers_;
}

// The records follow the order of the heights given, repeats included. One missing height throws
// and no partial list is returned.
std::vector<BlockRecord> BlockCache::get_block_records_at(const std::vector<uint32>& heights) const {
  std::vector<BlockRecord> out;
  for (const uint32 h : heights) out.push_back(height_to_block_record(h));
  return out;
}

// A second call for the same block replaces its segments instead of adding to them.
void BlockCache::persist_sub_epoch_challenge_segments(const bytes32& ses_block_hash,
                                                      std::vector<SubEpochChallengeSegment> segments) {
  segments_.insert_or_assign(ses_block_hash, SubEpochSegments{std::move(segments)});
}

// Returns a copy. None means nothing was stored for the block, which differs from a stored empty
// list.
std::optional<std::vector<SubEpochChallengeSegment>> BlockCache::get_sub_epoch_challenge_segments(
    const bytes32& ses_block_hash) const {
  const auto it = segments_.find(ses_block_hash);
  if (it == segments_.end()) return std::nullopt;
  return it->second.challenge_segments;
}

}  // namespace morv
