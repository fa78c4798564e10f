#pragma once
// The read interface through which consensus rules walk a chain of block
// records. This is the synchronous part: record lookups that an
// implementation answers from memory. Implementations: BlockCache (plain
// maps, for workers and tools) and the node's and wallet's chains.
//
// Not thread-safe by itself: an implementation says who may call it.
// References returned stay valid until the chain is next changed.

#include <optional>
#include <vector>

#include "morv/consensus/block_record.hpp"
#include "morv/types/blockchain_format/sub_epoch_summary.hpp"
#include "morv/types/blockchain_format/vdf.hpp"

namespace morv {

class BlockchainInterface {
 public:
  virtual ~BlockchainInterface() = default;

  virtual std::optional<BlockRecord> get_peak() const = 0;
  virtual std::optional<uint32> get_peak_height() const = 0;
  // Throws std::out_of_range when the record is not held.
  virtual const BlockRecord& block_record(const bytes32& header_hash) const = 0;
  // The main-chain record at a height; throws std::out_of_range when absent.
  virtual const BlockRecord& height_to_block_record(uint32 height) const = 0;
  // Heights of main-chain blocks that included a sub-epoch summary, ascending.
  virtual std::vector<uint32> get_ses_heights() const = 0;
  // Throws std::out_of_range when no summary was included at the height.
  virtual const SubEpochSummary& get_ses(uint32 height) const = 0;
  virtual std::optional<bytes32> height_to_hash(uint32 height) const = 0;
  virtual bool contains_block(const bytes32& header_hash) const = 0;
  virtual void remove_block_record(const bytes32& header_hash) = 0;
  virtual void add_block_record(const BlockRecord& record) = 0;
  virtual bool contains_height(uint32 height) const = 0;
  virtual bool seen_compact_proofs(const VDFInfo& vdf_info, uint32 height) = 0;

  std::optional<BlockRecord> try_block_record(const bytes32& header_hash) const {
    if (!contains_block(header_hash)) return std::nullopt;
    return block_record(header_hash);
  }
};

}  // namespace morv
