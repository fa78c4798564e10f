#pragma once
// BlockStore: the chain database's blocks, their block records, the
// main-chain flags, the peak and the weight-proof segments, in either schema
// version (docs/chain-database.md). Blocks are kept zstd-compressed in
// version 2; a cache of recently used decoded blocks, bounded by count and
// by bytes, serves peers and validation without decompressing.
//
// Writes take the writer scope the caller holds (`held`) and join its
// transaction; without one they run in a transaction of their own. Reads
// take the scope the caller holds, if any, so that they see its uncommitted
// rows. Every statement, with compression and decoding, runs on the
// database's connection threads.
//
// A block is cached when it is added, before its row is committed: a caller
// whose addition fails drops it again with `rollback_cache_block`.
//
// Loop-only: not thread-safe. The DBWrapper2 must outlive the store.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/consensus/block_record.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/full_node/full_block_parser.hpp"
#include "morv/types/blockchain_format/full_block.hpp"
#include "morv/types/blockchain_format/weight_proof.hpp"

namespace morv {

struct BlockStoreOptions {
  std::size_t block_cache_count = 1000;
  // A block's generator can be near a megabyte: the cache is also bounded by
  // the blocks' encoded size.
  std::size_t block_cache_bytes = std::size_t{256} << 20;
  std::size_t segment_cache_count = 50;
  // Items per IN list; SQLite's limit unless a test asks for less.
  std::size_t max_variables = 0;  // 0: SQLITE_MAX_VARIABLE_NUMBER
};

class BlockStore {
 public:
  using Writer = DBWrapper2::Writer;
  using Scope = DBWrapper2::Scope;

  // Creates the tables and indexes of the wrapper's version when missing.
  static async::Task<std::unique_ptr<BlockStore>> create(DBWrapper2& db, BlockStoreOptions options);
  static async::Task<std::unique_ptr<BlockStore>> create(DBWrapper2& db) { return create(db, BlockStoreOptions()); }
  ~BlockStore();

  int db_version() const;
  // The database the store writes to (shared with the coin store).
  DBWrapper2& db() const { return db_; }

  // Caches the block and inserts it (an existing row is kept) off the main
  // chain.
  async::Task<void> add_full_block(bytes32 header_hash, FullBlockPtr block, BlockRecord block_record,
                                   Writer* held = nullptr);
  // Marks the blocks as main chain (version 2; nothing in version 1). Throws
  // std::runtime_error "The blockchain database is corrupt. All of {hashes}
  // should exist" when one is not stored.
  async::Task<void> set_in_chain(std::vector<bytes32> header_hashes, Writer* held = nullptr);
  // Takes the blocks above `height` off the main chain (version 2; nothing
  // in version 1).
  async::Task<void> rollback(std::int64_t height, Writer* held = nullptr);
  async::Task<void> set_peak(bytes32 header_hash, Writer* held = nullptr);
  // The peak's header hash and height.
  async::Task<std::optional<std::pair<bytes32, uint32>>> get_peak(const Scope* held = nullptr);
  // Stores a block whose proofs were replaced by compact ones; `header_hash`
  // must be the block's (std::invalid_argument otherwise).
  async::Task<void> replace_proof(bytes32 header_hash, FullBlockPtr block, Writer* held = nullptr);

  async::Task<void> persist_sub_epoch_challenge_segments(bytes32 ses_block_hash,
                                                         std::vector<SubEpochChallengeSegment> segments,
                                                         Writer* held = nullptr);
  async::Task<std::optional<std::vector<SubEpochChallengeSegment>>> get_sub_epoch_challenge_segments(
      bytes32 ses_block_hash, const Scope* held = nullptr);

  // Forgets a cached block (after its addition failed).
  void rollback_cache_block(const bytes32& header_hash);

  // Null when the block is not stored.
  async::Task<FullBlockPtr> get_full_block(bytes32 header_hash, const Scope* held = nullptr);
  // The encoded block, not cached.
  async::Task<std::optional<Bytes>> get_full_block_bytes(bytes32 header_hash, const Scope* held = nullptr);
  // Every stored block at those heights, of any chain.
  async::Task<std::vector<FullBlockPtr>> get_full_blocks_at(std::vector<uint32> heights, const Scope* held = nullptr);
  // Read with the cheap parser; a block it cannot parse is decoded whole.
  async::Task<std::optional<GeneratorBlockInfo>> get_block_info(bytes32 header_hash, const Scope* held = nullptr);
  async::Task<std::optional<SerializedProgram>> get_generator(bytes32 header_hash, const Scope* held = nullptr);
  // The generators of the main-chain blocks at those heights, in the order
  // given (version 2 only). A block without a generator throws
  // ValidationError GENERATOR_REF_HAS_NO_GENERATOR; a height without a
  // main-chain block throws std::runtime_error.
  async::Task<std::vector<SerializedProgram>> get_generators_at(std::vector<uint32> heights,
                                                               const Scope* held = nullptr);

  // In the order of the hashes; a hash not stored throws std::runtime_error
  // "Header hash {hh} not in the blockchain".
  async::Task<std::vector<BlockRecord>> get_block_records_by_hash(std::vector<bytes32> header_hashes,
                                                                  const Scope* held = nullptr);
  async::Task<std::vector<FullBlockPtr>> get_blocks_by_hash(std::vector<bytes32> header_hashes,
                                                            const Scope* held = nullptr);
  async::Task<std::vector<Bytes>> get_block_bytes_by_hash(std::vector<bytes32> header_hashes,
                                                          const Scope* held = nullptr);
  async::Task<std::optional<BlockRecord>> get_block_record(bytes32 header_hash, const Scope* held = nullptr);
  // Every stored block, of any chain, with start <= height <= stop.
  async::Task<std::unordered_map<bytes32, BlockRecord>> get_block_records_in_range(std::int64_t start,
                                                                                    std::int64_t stop,
                                                                                    const Scope* held = nullptr);
  // The encoded main-chain blocks of the inclusive range in height order
  // (version 2 only); std::runtime_error "Some blocks in range {start}-{stop}
  // were not found." unless every height has one.
  async::Task<std::vector<Bytes>> get_block_bytes_in_range(std::int64_t start, std::int64_t stop,
                                                           const Scope* held = nullptr);
  // Every stored record at or above peak height - blocks_n, with the peak's
  // hash; empty and nothing without a peak.
  async::Task<std::pair<std::unordered_map<bytes32, BlockRecord>, std::optional<bytes32>>>
  get_block_records_close_to_peak(std::int64_t blocks_n, const Scope* held = nullptr);

  // Read through the writer, so that the caller's pending writes count.
  async::Task<std::optional<bool>> is_fully_compactified(bytes32 header_hash, Writer* held = nullptr);
  // Up to `number` heights, in random order, of main-chain blocks that are
  // not fully compactified (version 1: heights where no block is).
  async::Task<std::vector<uint32>> get_random_not_compactified(std::int64_t number);
  async::Task<std::int64_t> count_compactified_blocks();
  async::Task<std::int64_t> count_uncompactified_blocks();

 private:
  struct Caches;
  BlockStore(DBWrapper2& db, BlockStoreOptions options);
  void cache_block(const bytes32& header_hash, FullBlockPtr block, std::size_t encoded_size);
  FullBlockPtr cached_block(const bytes32& header_hash);

  DBWrapper2& db_;
  BlockStoreOptions options_;
  std::unique_ptr<Caches> caches_;
};

}  // namespace morv
