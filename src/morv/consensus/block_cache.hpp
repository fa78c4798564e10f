#pragma once
// BlockchainInterface over plain maps given at construction, for code that
// reasons about a chain without a database: validation workers, weight
// proofs, light clients and block-making tools. It has no peak. Not
// thread-safe: one owner.

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "morv/consensus/blockchain_interface.hpp"
#include "morv/types/blockchain_format/header_block.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"

namespace morv {

class BlockCache final : public BlockchainInterface {
 public:
  explicit BlockCache(std::unordered_map<bytes32, BlockRecord> blocks,
                      std::unordered_map<bytes32, HeaderBlock> headers = {},
                      std::unordered_map<uint32, bytes32> height_to_hash = {},
                      std::unordered_map<uint32, SubEpochSummary> sub_epoch_summaries = {});

  std::optional<BlockRecord> get_peak() const override { return std::nullopt; }
  std::optional<uint32> get_peak_height() const override { return std::nullopt; }
  const BlockRecord& block_record(const bytes32& header_hash) const override;
  const BlockRecord& height_to_block_record(uint32 height) const override;
  std::vector<uint32> get_ses_heights() const override;
  const SubEpochSummary& get_ses(uint32 height) const override;
  // Warns "could not find height in cache {height}" when the height is unknown.
  std::optional<bytes32> height_to_hash(uint32 height) const override;
  bool contains_block(const bytes32& header_hash) const override;
  void remove_block_record(const bytes32& header_hash) override;
  void add_block_record(const BlockRecord& record) override;
  bool contains_height(uint32 height) const override;
  bool seen_compact_proofs(const VDFInfo&, uint32) override { return false; }

  // The forms of the storage-backed reads that a cache answers at once.
  // The ranges are ignored: a cache holds just what it was given.
  std::optional<BlockRecord> get_block_record_from_db(const bytes32& header_hash) const {
    return block_record(header_hash);
  }
  const std::unordered_map<bytes32, BlockRecord>& get_block_records_in_range(uint32 start, uint32 stop) const;
  const std::unordered_map<bytes32, HeaderBlock>& get_header_blocks_in_range(uint32 start, uint32 stop,
                                                                             bool tx_filter = true) const;
  std::optional<HeaderBlock> get_header_block_by_height(uint32, const bytes32&, bool = true) const {
    return std::nullopt;
  }
  std::vector<BlockRecord> get_block_records_at(const std::vector<uint32>& heights) const;
  void warmup(uint32) {}
  void persist_sub_epoch_challenge_segments(const bytes32& ses_block_hash,
                                            std::vector<SubEpochChallengeSegment> segments);
  std::optional<std::vector<SubEpochChallengeSegment>> get_sub_epoch_challenge_segments(
      const bytes32& ses_block_hash) const;

 private:
  std::unordered_map<bytes32, BlockRecord> blocks_;
  std::unordered_map<bytes32, HeaderBlock> headers_;
  std::unordered_map<uint32, bytes32> height_to_hash_;
  std::unordered_map<uint32, SubEpochSummary> sub_epoch_summaries_;
  std::unordered_map<bytes32, SubEpochSegments> segments_;
};

}  // namespace morv
