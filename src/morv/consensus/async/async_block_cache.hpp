#pragma once
// A BlockCache behind the asynchronous chain-read interface: its lookups as
// they are, its storage-shaped reads completing at once. For loop code that
// reasons about a chain held in memory (weight proofs from a peer, tests).
// Not thread-safe: one owner, on the loop.

#include <utility>

#include "morv/consensus/async/async_blockchain_interface.hpp"
#include "morv/consensus/block_cache.hpp"

namespace morv {

class AsyncBlockCache final : public AsyncBlockchainInterface {
 public:
  explicit AsyncBlockCache(BlockCache cache) : cache_(std::move(cache)) {}

  BlockCache& cache() { return cache_; }
  const BlockCache& cache() const { return cache_; }

  std::optional<BlockRecord> get_peak() const override { return cache_.get_peak(); }
  std::optional<uint32> get_peak_height() const override { return cache_.get_peak_height(); }
  const BlockRecord& block_record(const bytes32& header_hash) const override {
    return cache_.block_record(header_hash);
  }
  const BlockRecord& height_to_block_record(uint32 height) const override {
    return cache_.height_to_block_record(height);
  }
  std::vector<uint32> get_ses_heights() const override { return cache_.get_ses_heights(); }
  const SubEpochSummary& get_ses(uint32 height) const override { return cache_.get_ses(height); }
  std::optional<bytes32> height_to_hash(uint32 height) const override { return cache_.height_to_hash(height); }
  bool contains_block(const bytes32& header_hash) const override { return cache_.contains_block(header_hash); }
  void remove_block_record(const bytes32& header_hash) override { cache_.remove_block_record(header_hash); }
  void add_block_record(const BlockRecord& record) override { cache_.add_block_record(record); }
  bool contains_height(uint32 height) const override { return cache_.contains_height(height); }
  bool seen_compact_proofs(const VDFInfo& vdf_info, uint32 height) override {
    return cache_.seen_compact_proofs(vdf_info, height);
  }

  async::Task<void> warmup(uint32 fork_point_height) override;
  // A hash that is not held is std::out_of_range, as with block_record.
  async::Task<std::optional<BlockRecord>> get_block_record_from_db(bytes32 header_hash) override;
  // The ranges are ignored: a cache holds just what it was given.
  async::Task<std::unordered_map<bytes32, BlockRecord>> get_block_records_in_range(uint32 start,
                                                                                    uint32 stop) override;
  async::Task<std::unordered_map<bytes32, HeaderBlock>> get_header_blocks_in_range(uint32 start, uint32 stop,
                                                                                    bool tx_filter = true) override;
  async::Task<std::optional<HeaderBlock>> get_header_block_by_height(uint32 height, bytes32 header_hash,
                                                                     bool tx_filter = true) override;
  async::Task<std::vector<BlockRecord>> get_block_records_at(std::vector<uint32> heights) override;
  async::Task<void> persist_sub_epoch_challenge_segments(bytes32 ses_block_hash,
                                                         std::vector<SubEpochChallengeSegment> segments) override;
  async::Task<std::optional<std::vector<SubEpochChallengeSegment>>> get_sub_epoch_challenge_segments(
      bytes32 ses_block_hash) override;

 private:
  BlockCache cache_;
};

}  // namespace morv
