#pragma once
// BlockHeightMap: which block the main chain holds at each height, and the
// sub-epoch summaries its blocks include, answered from memory. Both are
// kept in two side files beside the chain database, "height-to-hash" and
// "sub-epoch-summaries" (docs/chain-database.md), so that a restart need not
// rebuild them: `create` reads the files and repairs them against the
// database from the peak down to the first sub-epoch summary on which both
// agree. The files are rewritten whole and atomically after every 1000 hash
// writes.
//
// Loop-only: not thread-safe. One owner (the chain state); file work runs on
// a thread of the map's own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/types/blockchain_format/sub_epoch_summary.hpp"
#include "morv/util/streamable.hpp"

namespace boost::asio {
class thread_pool;
}

namespace morv {

class DBWrapper2;
class DbConnection;

// The file form of the summaries: (height, encoded SubEpochSummary) pairs.
struct SesCache {
  std::vector<std::tuple<uint32, Bytes>> content;
  MORV_STREAMABLE(SesCache, content)
};

class BlockHeightMap {
 public:
  // Hash writes between two flushes.
  static constexpr int kFlushEvery = 1000;

  // Reads the peak from the database and the side files from
  // `blockchain_dir`, and repairs the map from the peak down. Throws
  // std::runtime_error "block with header hash is missing from your
  // blockchain database: {hex}" when the main chain has a hole.
  static async::Task<std::unique_ptr<BlockHeightMap>> create(std::filesystem::path blockchain_dir, DBWrapper2& db);
  ~BlockHeightMap();
  BlockHeightMap(const BlockHeightMap&) = delete;
  BlockHeightMap& operator=(const BlockHeightMap&) = delete;

  // Sets the main chain's block at `height`, which may be at most the
  // number of heights held (that height appends), and the summary it
  // includes, when given. Throws std::out_of_range beyond that.
  void update_height(uint32 height, const bytes32& header_hash, const std::optional<SubEpochSummary>& ses);
  // Writes both files when at least kFlushEvery hash writes happened since
  // the last flush.
  async::Task<void> maybe_flush();

  bool contains_height(uint32 height) const;
  // Throws std::out_of_range when the height is not held.
  bytes32 get_hash(uint32 height) const;
  // Drops every summary above `fork_height` and every hash above it (-1
  // empties the map). Not counted as a write.
  void rollback(std::int64_t fork_height);
  // Throws std::out_of_range when no summary is held at the height.
  SubEpochSummary get_ses(uint32 height) const;
  // Ascending.
  std::vector<uint32> get_ses_heights() const;

  // The number of heights held.
  std::uint32_t size() const { return static_cast<std::uint32_t>(height_to_hash_.size() / 32); }

 private:
  BlockHeightMap(std::filesystem::path blockchain_dir);
  void set_hash(std::uint32_t height, const bytes32& hash);
  bool holds(std::uint32_t height, const bytes32& hash) const;
  async::Task<void> load_blocks_dont_trust(DbConnection& db, int version, std::uint32_t height, bytes32 prev_hash);
  async::Task<void> flush();

  std::filesystem::path height_to_hash_path_;
  std::filesystem::path ses_path_;
  Bytes height_to_hash_;                         // 32 bytes per height
  std::map<std::uint32_t, Bytes> summaries_;     // height -> encoded SubEpochSummary
  int dirty_ = 0;                                // hash writes since the last flush
  std::unique_ptr<boost::asio::thread_pool> io_; // file reads and writes
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(SesCache)
}  // namespace morv
