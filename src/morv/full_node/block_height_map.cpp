/*
 * Keeps the main chain's hashes in one flat byte array indexed by height and its encoded sub-epoch
 * summaries in an ordered map. Startup loads both from the side files, fits them to the database
 * peak, and walks back along previous-hash links until file and database agree. Later updates and
 * rollbacks change only memory; a counter of hash writes decides when maybe_flush writes both
 * files. The order of the two file writes matters, because startup draws conclusions from it.
 */
#include "morv/full_node/block_height_map.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>
#include <fmt/core.h>

#include "morv/async/files.hpp"
#include "morv/async/run_blocking.hpp"
#include "morv/db/db_wrapper.hpp"
#include "morv/full_node/chain_db_sql.hpp"
#include "morv/util/files.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using chain_db::Statement;

constexpr std::size_t kHashSize = 32;
// Heights the walk back loads per query.
constexpr std::uint32_t kWindow = 5000;
// The largest encoded SubEpochSummary (two hashes, a byte, two optional
// uint64s): bounds how much of a summaries file can be meaningful.
constexpr std::size_t kMaxSesSize = 32 + 32 + 1 + 9 + 9;

const Logger& log() {
  static const Logger logger("morv.full_node.block_height_map");
  return logger;
}

// Version 1 marks the peak in the row itself; version 2 keeps its hash in current_peak, so the
// caller must look that up and bind it.
constexpr Statement kPeakRow{
    "SELECT header_hash, prev_hash, height, sub_epoch_summary FROM block_records WHERE is_peak=1",
    "SELECT header_hash, prev_hash, height, sub_epoch_summary FROM full_blocks WHERE header_hash=?"};
// INDEXED BY makes SQLite fail the query if it cannot use the height index, instead of quietly
// scanning the table.
constexpr Statement kWindowRows{
    "SELECT header_hash, prev_hash, height, sub_epoch_summary FROM block_records INDEXED BY height "
    "WHERE height>=? AND height<?",
    "SELECT header_hash, prev_hash, height, sub_epoch_summary FROM full_blocks INDEXED BY height "
    "WHERE height>=? AND height<?"};

struct BlockRow {
  bytes32 header_hash;
  bytes32 prev_hash;
  std::uint32_t height = 0;
  std::optional<Bytes> ses;  // encoded SubEpochSummary
};

BlockRow block_row(const SqlRow& row) {
  BlockRow out;
  out.header_hash = chain_db::hash_from(row[0]);
  out.prev_hash = chain_db::hash_from(row[1]);
  out.height = uint32(row.get_int(2)).value();
  if (!row.is_null(3)) {
    const ByteSpan ses = chain_db::blob_of(row[3]);
    // The span only views the row's value, so the bytes are copied to outlive the row.
    out.ses = Bytes(ses.begin(), ses.end());
  }
  return out;
}

std::optional<BlockRow> read_peak_row(SqliteConnection& c, int version) {
  std::optional<SqlRow> row;
  if (version == 2) {
    auto peak = c.fetch_one("SELECT hash FROM current_peak WHERE key=0");
    if (!peak) return std::nullopt;
    // The hash goes back as the value it was read as, with no conversion in between.
    SqlParams params{(*peak)[0]};
    row = c.fetch_one(kPeakRow.v2, params);
  } else {
    row = c.fetch_one(kPeakRow.v1);
  }
  if (!row) return std::nullopt;
  return block_row(*row);
}

// At most `limit` bytes of the file; nothing when it cannot be read.
std::optional<Bytes> read_prefix(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Allocates the full limit up front and shrinks to the count actually read. A file shorter than
  // the limit sets eof and fail but not bad, so it counts as a good read.
  Bytes out(limit);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(limit));
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

struct SideFiles {
  Bytes height_to_hash;
  std::map<std::uint32_t, Bytes> summaries;
  bool summaries_read = false;  // the summaries file was there and decoded
};

// Reads both files, each no further than a chain of `heights` heights can
// fill. A file that is missing or does not decode counts as empty.
SideFiles read_side_files(const fs::path& hashes_path, const fs::path& ses_path, std::size_t heights) {
  SideFiles out;
  if (auto hashes = read_prefix(hashes_path, heights * kHashSize)) out.height_to_hash = std::move(*hashes);
  // Each summary is allowed 8 bytes beside its own 83, after 4 for the list: a chain of 3 heights
  // gives 4 + 3 * 91 = 277 bytes.
  const std::size_t ses_limit = 4 + heights * (8 + kMaxSesSize);
  std::optional<std::string> text;
  try {
    text = read_file_at_most(ses_path, ses_limit);
  } catch (const std::exception&) {
    // Missing or unreadable: no summaries.
  }
  if (text) {
    try {
      const auto* data = reinterpret_cast<const std::uint8_t*>(text->data());
      SesCache cache = SesCache::from_bytes(ByteSpan(data, text->size()));
      for (auto& [height, ses] : cache.content) out.summaries[height.value()] = std::move(ses);
      out.summaries_read = true;
    } catch (const ValueError& e) {
      log().warning("Ignoring {}: {}", ses_path.string(), e.what());
      // summaries_read stays false here, which makes create walk the chain even if the hashes file
      // matches the peak.
      out.summaries.clear();
    }
  }
  return out;
}

}  // namespace

// The pool has a single thread, so this map's file jobs run one after another.
BlockHeightMap::BlockHeightMap(fs::path blockchain_dir)
    : height_to_hash_path_(blockchain_dir / "height-to-hash"),
      ses_path_(blockchain_dir / "sub-epoch-summaries"),
      io_(std::make_unique<boost::asio::thread_pool>(1)) {}

// Defined here because the header only forward-declares thread_pool, and unique_ptr needs the
// complete type to destroy it.
BlockHeightMap::~BlockHeightMap() = default;

async::Task<std::unique_ptr<BlockHeightMap>> BlockHeightMap::create(fs::path blockchain_dir, DBWrapper2& db) {
  std::unique_ptr<BlockHeightMap> map(new BlockHeightMap(std::move(blockchain_dir)));

  {
    // One snapshot for the peak and the walk back.
    auto reader = co_await db.reader();
    const int version = db.db_version();
    auto read_peak = [version](SqliteConnection& c) { return read_peak_row(c, version); };
    const std::optional<BlockRow> peak = co_await reader->run(std::move(read_peak));
    // An empty database gives an empty map; the side files are not even read.
    if (!peak) co_return map;

    const std::size_t heights = std::size_t{peak->height} + 1;
    auto read = [hashes = map->height_to_hash_path_, ses = map->ses_path_, heights] {
      return read_side_files(hashes, ses, heights);
    };
    SideFiles files = co_await async::run_blocking(*map->io_, std::move(read));
    // The resize below also lengthens: heights missing from a short file become zero bytes. They
    // lie at the top, so the peak does not match and the walk overwrites them before it reaches
    // the heights the file did hold.
    map->height_to_hash_ = std::move(files.height_to_hash);
    map->summaries_ = std::move(files.summaries);

    // Files of a longer (perhaps other) chain are cut to the peak.
    map->height_to_hash_.resize(heights * kHashSize);
    // upper_bound finds the first height above the peak, so a summary at the peak itself stays.
    map->summaries_.erase(map->summaries_.upper_bound(peak->height), map->summaries_.end());

    // The summaries file is written before the hashes file, so a hashes file
    // that reaches the peak comes with summaries at least as recent. Without
    // summaries the walk below repairs them (down to height 0).
    if (files.summaries_read && map->holds(peak->height, peak->header_hash)) co_return map;

    map->set_hash(peak->height, peak->header_hash);
    if (peak->ses) {
      map->summaries_[peak->height] = *peak->ses;
    } else {
      // The file may hold a summary for another block that once stood at this height.
      map->summaries_.erase(peak->height);
    }
    // Uses the connection of the open reader, so the walk sees the same snapshot the peak came
    // from.
    co_await map->load_blocks_dont_trust(reader.conn(), version, peak->height, peak->prev_hash);
  }
  // Runs once the reader is released. A repair of fewer than kFlushEvery hashes stays in memory,
  // and its count carries over to later updates.
  co_await map->maybe_flush();
  co_return map;
}

// Walks from `height` down the previous-hash links, rewriting hashes and
// summaries, until a summary block on which map and database agree.
async::Task<void> BlockHeightMap::load_blocks_dont_trust(DbConnection& db, int version, std::uint32_t height,
                                                        bytes32 prev_hash) {
  // On each pass `height` is the lowest height already settled and prev_hash names the block that
  // must stand one below it.
  while (height > 0) {
    // From height 12000 the windows are 7000 to 11999, 2000 to 6999 and 0 to 1999; the upper bound
    // is excluded because that height is done.
    const std::uint32_t window_start = height > kWindow ? height - kWindow : 0;
    auto work = [version, window_start, height](SqliteConnection& c) {
      SqlParams params{std::int64_t{window_start}, std::int64_t{height}};
      // The query returns every stored block at these heights, including those off the main chain.
      // Keying by hash lets the previous-hash links pick the right one.
      std::unordered_map<bytes32, BlockRow> rows;
      for (const SqlRow& row : c.fetch_all(kWindowRows.for_version(version), params)) {
        BlockRow r = block_row(row);
        rows.emplace(r.header_hash, std::move(r));
      }
      return rows;
    };
    const std::unordered_map<bytes32, BlockRow> window = co_await db.run(std::move(work));
    while (height > window_start) {
      auto it = window.find(prev_hash);
      if (it == window.end()) {
        throw std::runtime_error("block with header hash is missing from your blockchain database: " +
                                 prev_hash.to_string());
      }
      const BlockRow& entry = it->second;
      // Each step must go down by exactly one height, which also guarantees that the walk ends.
      if (entry.height + 1 != height) {
        throw std::runtime_error(fmt::format("block {} is stored at height {}, expected {}", prev_hash.to_string(),
                                             entry.height, height - 1));
      }
      height = entry.height;
      if (entry.ses) {
        auto known = summaries_.find(height);
        // Must come before set_hash below, which would make the hash comparison true every time.
        // The hash and the summary both have to match before lower heights are taken as they are.
        if (holds(height, prev_hash) && known != summaries_.end() && known->second == *entry.ses) co_return;
        summaries_[height] = *entry.ses;
      } else {
        // The database has no summary in this block, so one left over from the file would be
        // wrong.
        summaries_.erase(height);
      }
      set_hash(height, prev_hash);
      prev_hash = entry.prev_hash;
    }
  }
}

void BlockHeightMap::update_height(uint32 height, const bytes32& header_hash,
                                   const std::optional<SubEpochSummary>& ses) {
  // A height equal to size() is allowed and appends; anything higher would leave a gap in the flat
  // array.
  if (height.value() > size()) {
    throw std::out_of_range(fmt::format("height {} is beyond the {} heights held", height.value(), size()));
  }
  set_hash(height.value(), header_hash);
  // Without a summary, one already held at this height stays; rollback is what drops the summaries
  // of heights to be replaced.
  if (ses) summaries_[height.value()] = ses->to_bytes();
}

void BlockHeightMap::set_hash(std::uint32_t height, const bytes32& hash) {
  // Widened before multiplying: in 32 bits the offset would wrap from height 134217728 (2^27) on.
  const std::size_t offset = std::size_t{height} * kHashSize;
  // Grows by one hash at most, so callers must keep height no greater than size().
  if (offset == height_to_hash_.size()) height_to_hash_.resize(offset + kHashSize);
  std::copy(hash.begin(), hash.end(), height_to_hash_.begin() + static_cast<std::ptrdiff_t>(offset));
  ++dirty_;
}

bool BlockHeightMap::holds(std::uint32_t height, const bytes32& hash) const {
  const std::size_t offset = std::size_t{height} * kHashSize;
  // False for a height past the end, so callers need no bounds check of their own.
  if (offset + kHashSize > height_to_hash_.size()) return false;
  return std::equal(hash.begin(), hash.end(), height_to_hash_.begin() + static_cast<std::ptrdiff_t>(offset));
}

async::Task<void> BlockHeightMap::maybe_flush() {
  if (dirty_ < kFlushEvery) co_return;
  co_await flush();
}

async::Task<void> BlockHeightMap::flush() {
  // Reset before the first suspension, so hashes set while the files are being written count
  // towards the next flush.
  dirty_ = 0;
  SesCache cache;
  cache.content.reserve(summaries_.size());
  for (const auto& [height, ses] : summaries_) cache.content.emplace_back(height, ses);
  Bytes ses_bytes = cache.to_bytes();
  // Both buffers are full copies made before any co_await; the map may change during the writes
  // without mixing two states in the files.
  Bytes hashes = height_to_hash_;
  // Named first: g++ 12 mishandles temporaries in a co_await's arguments.
  fs::path hashes_path = height_to_hash_path_;
  fs::path ses_path = ses_path_;
  async::MoveRetry retry;
  // Summaries first: see create.
  co_await async::write_file_async(std::move(ses_path), std::move(ses_bytes), kDefaultFileMode, kDefaultDirMode,
                                   io_.get(), retry);
  co_await async::write_file_async(std::move(hashes_path), std::move(hashes), kDefaultFileMode, kDefaultDirMode,
                                   io_.get(), retry);
}

bool BlockHeightMap::contains_height(uint32 height) const { return height.value() < size(); }

bytes32 BlockHeightMap::get_hash(uint32 height) const {
  if (!contains_height(height)) throw std::out_of_range(fmt::format("height {} is not in the map", height.value()));
  const std::size_t offset = std::size_t{height.value()} * kHashSize;
  return bytes32(ByteSpan(height_to_hash_).subspan(offset, kHashSize));
}

void BlockHeightMap::rollback(std::int64_t fork_height) {
  if (fork_height < 0) {
    summaries_.clear();
    height_to_hash_.clear();
    return;
  }
  const auto fork = static_cast<std::uint64_t>(fork_height);
  // Clamped because the map's keys are 32 bits wide; a plain cast of a larger fork height would
  // wrap and erase summaries that should stay.
  summaries_.erase(summaries_.upper_bound(static_cast<std::uint32_t>(std::min<std::uint64_t>(fork, UINT32_MAX))),
                   summaries_.end());
  // The fork height itself is kept: fork 9 leaves 10 hashes, 320 bytes. The check below lets this
  // only shrink the array, so a fork above the top adds no empty heights.
  const std::uint64_t keep = (fork + 1) * kHashSize;
  if (keep < height_to_hash_.size()) height_to_hash_.resize(keep);
}

SubEpochSummary BlockHeightMap::get_ses(uint32 height) const {
  auto it = summaries_.find(height.value());
  if (it == summaries_.end()) {
    throw std::out_of_range(fmt::format("no sub-epoch summary at height {}", height.value()));
  }
  // Summaries are held encoded and decoded afresh on each call.
  return SubEpochSummary::from_bytes(it->second);
}

std::vector<uint32> BlockHeightMap::get_ses_heights() const {
  std::vector<uint32> out;
  out.reserve(summaries_.size());
  for (const auto& entry : summaries_) out.emplace_back(entry.first);
  return out;
}

}  // namespace morv
