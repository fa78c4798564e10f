/*
 * Stores blocks, their records and sub-epoch challenge segments in SQLite, for two database
 * layouts chosen by version. Each method packs its SQL and decoding into a lambda over captured
 * values, hands that to the chain_db helpers or a reader, and touches the in-memory caches only
 * outside the lambda. Decoded blocks sit in an LRU bounded by count and bytes, which most
 * single-block reads consult first and which writes refresh. A block is added off the main chain;
 * set_in_chain, rollback and set_peak then decide what the chain contains.
 */
#include "morv/full_node/block_store.hpp"

#include <list>
#include <stdexcept>
#include <unordered_set>

#include <fmt/core.h>

#include "morv/full_node/chain_db_sql.hpp"
#include "morv/full_node/stored_block.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/log.hpp"
#include "morv/util/lru_cache.hpp"

namespace morv {
namespace {

using chain_db::hash_value;
using chain_db::hash_values;
using chain_db::Statement;

const Logger& log() {
  static const Logger logger("morv.full_node.block_store");
  return logger;
}

// Version 1 keys rows by text hashes and keeps records in a table of their own. Version 2 uses
// blob hashes, holds block and record in one row, and flags main-chain rows. Its partial indexes
// cover only rows with in_main_chain=1, so a query must state that condition to use them. IF NOT
// EXISTS lets create run the script at every start.
constexpr Statement kCreate{
    "CREATE TABLE IF NOT EXISTS full_blocks(header_hash text PRIMARY KEY, height bigint, is_block tinyint, "
    "is_fully_compactified tinyint, block blob);"
    "CREATE TABLE IF NOT EXISTS block_records(header_hash text PRIMARY KEY, prev_hash text, height bigint, "
    "block blob, sub_epoch_summary blob, is_peak tinyint, is_block tinyint);"
    "CREATE TABLE IF NOT EXISTS sub_epoch_segments_v3(ses_block_hash text PRIMARY KEY, challenge_segments blob);"
    "CREATE INDEX IF NOT EXISTS full_block_height ON full_blocks(height);"
    "CREATE INDEX IF NOT EXISTS is_fully_compactified ON full_blocks(is_fully_compactified);"
    "CREATE INDEX IF NOT EXISTS height ON block_records(height);"
    "CREATE INDEX IF NOT EXISTS peak ON block_records(is_peak);",
    "CREATE TABLE IF NOT EXISTS full_blocks(header_hash blob PRIMARY KEY, prev_hash blob, height bigint, "
    "sub_epoch_summary blob, is_fully_compactified tinyint, in_main_chain tinyint, block blob, block_record blob);"
    "CREATE TABLE IF NOT EXISTS sub_epoch_segments_v3(ses_block_hash blob PRIMARY KEY, challenge_segments blob);"
    "CREATE TABLE IF NOT EXISTS current_peak(key int PRIMARY KEY, hash blob);"
    "CREATE INDEX IF NOT EXISTS height ON full_blocks(height);"
    "CREATE INDEX IF NOT EXISTS is_fully_compactified ON full_blocks(is_fully_compactified, in_main_chain) "
    "WHERE in_main_chain=1;"
    "CREATE INDEX IF NOT EXISTS main_chain ON full_blocks(height, in_main_chain) WHERE in_main_chain=1;"};

// A block already stored is left as it is. The literal 0 in the version 2 form is in_main_chain: a
// new block is off the main chain until set_in_chain marks it.
constexpr Statement kInsertBlock{"INSERT OR IGNORE INTO full_blocks VALUES(?, ?, ?, ?, ?)",
                                 "INSERT OR IGNORE INTO full_blocks VALUES(?, ?, ?, ?, ?, 0, ?, ?)"};
// Version 1 only; the literal 0 is is_peak, which set_peak changes later.
constexpr Statement kInsertRecord{"INSERT OR IGNORE INTO block_records VALUES(?, ?, ?, ?, ?, 0, ?)", ""};
constexpr Statement kSetInChain{"", "UPDATE full_blocks SET in_main_chain=1 WHERE header_hash=?"};
// Height is exclusive: 100 unmarks 101 and up, and -1 unmarks the whole chain.
constexpr Statement kRollback{"", "UPDATE full_blocks SET in_main_chain=0 WHERE height>? AND in_main_chain=1"};
constexpr Statement kClearPeak{"UPDATE block_records SET is_peak=0 WHERE is_peak=1", ""};
// Version 2 writes under the fixed key 0, so a new peak replaces the old row; version 1 has to
// clear the old flag first with kClearPeak.
constexpr Statement kSetPeak{"UPDATE block_records SET is_peak=1 WHERE header_hash=?",
                             "INSERT OR REPLACE INTO current_peak VALUES(0, ?)"};
constexpr Statement kGetPeak{"SELECT header_hash, height FROM block_records WHERE is_peak=1",
                             "SELECT hash FROM current_peak WHERE key=0"};
constexpr Statement kHeightOf{"", "SELECT height FROM full_blocks WHERE header_hash=?"};
constexpr Statement kReplaceProof{"UPDATE full_blocks SET block=?, is_fully_compactified=? WHERE header_hash=?",
                                  "UPDATE full_blocks SET block=?, is_fully_compactified=? WHERE header_hash=?"};
constexpr Statement kPersistSegments{"INSERT OR REPLACE INTO sub_epoch_segments_v3 VALUES(?, ?)",
                                     "INSERT OR REPLACE INTO sub_epoch_segments_v3 VALUES(?, ?)"};
constexpr Statement kGetSegments{"SELECT challenge_segments FROM sub_epoch_segments_v3 WHERE ses_block_hash=?",
                                 "SELECT challenge_segments FROM sub_epoch_segments_v3 WHERE ses_block_hash=?"};
constexpr Statement kGetBlock{"SELECT block, height FROM full_blocks WHERE header_hash=?",
                              "SELECT block, height FROM full_blocks WHERE header_hash=?"};
// The braces are filled by with_placeholders with markers for one chunk of values. There is no
// main-chain condition, so a height can return several blocks.
constexpr Statement kBlocksAt{"SELECT block FROM full_blocks WHERE height IN ({})",
                              "SELECT block FROM full_blocks WHERE height IN ({})"};
constexpr Statement kMainChainBlocksAt{
    "", "SELECT block, height FROM full_blocks WHERE in_main_chain=1 AND height IN ({})"};
constexpr Statement kRecordsByHash{"SELECT header_hash, block FROM block_records WHERE header_hash IN ({})",
                                   "SELECT header_hash, block_record FROM full_blocks WHERE header_hash IN ({})"};
constexpr Statement kBlocksByHash{"SELECT header_hash, block FROM full_blocks WHERE header_hash IN ({})",
                                  "SELECT header_hash, block FROM full_blocks WHERE header_hash IN ({})"};
constexpr Statement kRecord{"SELECT block FROM block_records WHERE header_hash=?",
                            "SELECT block_record FROM full_blocks WHERE header_hash=?"};
constexpr Statement kRecordsInRange{"SELECT header_hash, block FROM block_records WHERE height>=? AND height<=?",
                                    "SELECT header_hash, block_record FROM full_blocks WHERE height>=? AND height<=?"};
// The order matters to callers, who receive bare bytes with no height attached.
constexpr Statement kMainChainBytesInRange{
    "", "SELECT block FROM full_blocks WHERE in_main_chain=1 AND height>=? AND height<=? ORDER BY height"};
constexpr Statement kRecordsFrom{"SELECT header_hash, block FROM block_records WHERE height>=?",
                                 "SELECT header_hash, block_record FROM full_blocks WHERE height>=?"};
constexpr Statement kIsCompactified{"SELECT is_fully_compactified FROM full_blocks WHERE header_hash=?",
                                    "SELECT is_fully_compactified FROM full_blocks WHERE header_hash=?"};
// Version 1 has no main-chain flag, so it picks heights where no stored block is compactified:
// flags 0 and 1 at one height sum to 1 and rule it out. Version 2 looks at the main-chain block
// alone.
constexpr Statement kRandomNotCompactified{
    "SELECT height FROM full_blocks GROUP BY height HAVING sum(is_fully_compactified)=0 "
    "ORDER BY RANDOM() LIMIT ?",
    "SELECT height FROM full_blocks WHERE in_main_chain=1 AND is_fully_compactified=0 ORDER BY RANDOM() LIMIT ?"};
// The version 1 count includes blocks off the main chain, since that table cannot tell them apart.
constexpr Statement kCountCompactified{
    "SELECT count(*) FROM full_blocks WHERE is_fully_compactified=?",
    "SELECT count(*) FROM full_blocks WHERE is_fully_compactified=? AND in_main_chain=1"};

// ---- stored block bytes ----

// The encoded block of a stored row's `block` column.
Bytes stored_block_bytes(int version, const SqlValue& column) {
  const ByteSpan blob = chain_db::blob_of(column);
  // Version 2 holds the block compressed, version 1 holds it plain; stored_form is the inverse and
  // has to change together with this.
  if (version == 2) return decompress_block(blob);
  return Bytes(blob.begin(), blob.end());
}

Bytes stored_form(int version, const Bytes& encoded) { return version == 2 ? compress_block(encoded) : encoded; }

// A null block stands for a row that was not found. The size is that of the uncompressed encoding,
// the measure the cache's byte limit uses.
struct DecodedBlock {
  FullBlockPtr block;
  std::size_t encoded_size = 0;
};

DecodedBlock decode_block(Bytes encoded) {
  // Shared and const, so the cache and any number of callers can hold the same block without
  // copying it.
  auto block = std::make_shared<const FullBlock>(FullBlock::from_bytes(encoded));
  return {std::move(block), encoded.size()};
}

// The generator read with the cheap parser, or from the whole block when
// the parser cannot read it.
std::optional<SerializedProgram> generator_of(ByteSpan encoded, std::int64_t height) {
  try {
    return generator_from_block(encoded);
  } catch (const std::exception& e) {
    log().error("cheap parser failed for block at height {}: {}", height, e.what());
  }
  // Reached only after the cheap parser threw. If the full decode fails as well, that exception
  // goes to the caller.
  return FullBlock::from_bytes(encoded).transactions_generator;
}

GeneratorBlockInfo block_info_of(const FullBlock& block) {
  return {block.prev_header_hash(), block.transactions_generator, block.transactions_generator_ref_list};
}

std::vector<SqlValue> height_values(const std::vector<uint32>& heights) {
  std::vector<SqlValue> out;
  out.reserve(heights.size());
  for (uint32 h : heights) out.emplace_back(std::int64_t{h.value()});
  return out;
}

[[noreturn]] void not_in_blockchain(const bytes32& header_hash) {
  throw std::runtime_error(fmt::format("Header hash {} not in the blockchain", header_hash.to_string()));
}

// For reads that depend on the in_main_chain column, which version 1 does not have.
void require_version_2(int version, const char* operation) {
  if (version != 2) throw std::logic_error(std::string(operation) + " needs a version 2 database");
}

std::unordered_map<bytes32, BlockRecord> records_of(const std::vector<SqlRow>& rows) {
  std::unordered_map<bytes32, BlockRecord> out;
  out.reserve(rows.size());
  for (const SqlRow& row : rows)
    out.emplace(chain_db::hash_from(row[0]), BlockRecord::from_bytes(chain_db::blob_of(row[1])));
  return out;
}

// The rows of `statement` (selecting the header hash and one value, "WHERE
// header_hash IN ({})") for `hashes`, read in chunks, by hash.
template <class F>
auto fetch_by_hash(SqliteConnection& c, std::string_view statement, int version, std::size_t limit,
                   const std::vector<bytes32>& hashes, F value_of) {
  // The mapped type is whatever value_of returns, so one function serves records, decoded blocks
  // and raw bytes.
  std::unordered_map<bytes32, std::invoke_result_t<F&, const SqlValue&>> found;
  chain_db::for_each_chunk(hash_values(version, hashes), limit, [&](SqlParams chunk) {
    const std::string sql = chain_db::with_placeholders(statement, chunk.size());
    // emplace keeps the first value, so a hash asked for twice, even in different chunks, does no
    // harm.
    for (const SqlRow& row : c.fetch_all(sql, chunk)) found.emplace(chain_db::hash_from(row[0]), value_of(row[1]));
  });
  return found;
}

// The values in the order of `hashes`; a hash not found fails the call.
template <class V>
std::vector<V> in_order_asked(const std::unordered_map<bytes32, V>& found, const std::vector<bytes32>& hashes) {
  std::vector<V> out;
  out.reserve(hashes.size());
  for (const bytes32& h : hashes) {
    // SQL returns rows in no set order and a repeated hash only once, so the result is rebuilt
    // from the request, repeats included.
    auto it = found.find(h);
    if (it == found.end()) not_in_blockchain(h);
    // Copied, not moved out, because the same hash may be asked for again further on.
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

// ---- caches ----

struct BlockStore::Caches {
  // The caches take their limits straight from the options; a block count of 0 turns block caching
  // off.
  explicit Caches(const BlockStoreOptions& o)
      : max_blocks(o.block_cache_count), max_bytes(o.block_cache_bytes), segments(o.segment_cache_count) {}

  // Decoded blocks, least recently used first, bounded by count and by
  // encoded size.
  struct Entry {
    // Repeated here so that eviction, which starts from the list, can find the matching index
    // entry.
    bytes32 header_hash;
    FullBlockPtr block;
    std::size_t size;
  };
  std::size_t max_blocks;
  std::size_t max_bytes;
  std::list<Entry> order;
  // Points into `order`. List iterators survive splices and the removal of other entries, so these
  // stay valid until their own entry is erased.
  std::unordered_map<bytes32, std::list<Entry>::iterator> index;
  // The sum of size over `order`; remove and cache_block are the two places that keep it right.
  std::size_t bytes = 0;

  LRUCache<bytes32, std::vector<SubEpochChallengeSegment>> segments;

  void remove(const bytes32& header_hash) {
    auto it = index.find(header_hash);
    if (it == index.end()) return;
    // Subtracted while the entry still exists, since the next line destroys it.
    bytes -= it->second->size;
    order.erase(it->second);
    // Erases by iterator, not by key: during eviction header_hash refers into the list entry just
    // destroyed and must not be read any more.
    index.erase(it);
  }
};

// Inserts or replaces a block as the most recently used one, evicting from the front until both
// limits hold.
void BlockStore::cache_block(const bytes32& header_hash, FullBlockPtr block, std::size_t encoded_size) {
  Caches& c = *caches_;
  // Comes first so that the old copy's size is not counted during eviction, and so that a
  // replacement too large to cache does not leave the old block behind.
  c.remove(header_hash);
  if (encoded_size > c.max_bytes || c.max_blocks == 0) return;
  // With a limit of 100 bytes, 90 in use and a new block of 20, entries go until at most 80
  // remain. The size check above ensures the block fits once the list is empty.
  while (!c.order.empty() && (c.order.size() + 1 > c.max_blocks || c.bytes + encoded_size > c.max_bytes))
    c.remove(c.order.front().header_hash);
  c.order.push_back({header_hash, std::move(block), encoded_size});
  c.index.emplace(header_hash, std::prev(c.order.end()));
  c.bytes += encoded_size;
}

// Returns null on a miss. A hit also counts as a use and changes the eviction order, which is why
// this is not const.
FullBlockPtr BlockStore::cached_block(const bytes32& header_hash) {
  Caches& c = *caches_;
  auto it = c.index.find(header_hash);
  if (it == c.index.end()) return nullptr;
  // Moves the node to the most-recent end without copying it, so the iterator kept in the index
  // remains good.
  c.order.splice(c.order.end(), c.order, it->second);
  return it->second->block;
}

// Lets a caller take out a block that was cached when added, for instance when the surrounding
// transaction does not go through. Does nothing if the block is not cached.
void BlockStore::rollback_cache_block(const bytes32& header_hash) { caches_->remove(header_hash); }

// ---- store ----

BlockStore::BlockStore(DBWrapper2& db, BlockStoreOptions options)
    : db_(db), options_(options), caches_(std::make_unique<Caches>(options)) {
  // Replaces the requested number of SQL variables with the limit chain_db works out from it; the
  // IN (...) queries are chunked by this value.
  options_.max_variables = chain_db::variable_limit(options.max_variables);
}

BlockStore::~BlockStore() = default;

int BlockStore::db_version() const { return db_.db_version(); }

async::Task<std::unique_ptr<BlockStore>> BlockStore::create(DBWrapper2& db, BlockStoreOptions options) {
  std::unique_ptr<BlockStore> store(new BlockStore(db, options));
  // Only the statement text depends on the version, which is read out here so the lambda does not
  // need the wrapper.
  auto work = [version = db.db_version()](SqliteConnection& c) { c.execute_script(kCreate.for_version(version)); };
  co_await chain_db::write(db, nullptr, std::move(work));
  co_return store;
}

async::Task<void> BlockStore::add_full_block(bytes32 header_hash, FullBlockPtr block, BlockRecord block_record,
                                             Writer* held) {
  // The block is captured as a shared pointer copy, because it is needed again below for the
  // cache; the record is not, so it is moved in.
  auto work = [version = db_version(), header_hash, block, record = std::move(block_record)](SqliteConnection& c) {
    const Bytes encoded = block->to_bytes();
    const bool compactified = block->is_fully_compactified();
    SqlValue ses;
    if (record.sub_epoch_summary_included) ses = record.sub_epoch_summary_included->to_bytes();
    if (version == 2) {
      // Values follow the column order of the version 2 table, except that in_main_chain is a
      // literal in the statement. The record is stored uncompressed beside the compressed block.
      SqlParams params{hash_value(2, header_hash), hash_value(2, block->prev_header_hash()),
                       std::int64_t{block->height().value()}, ses, std::int64_t{compactified},
                       stored_form(2, encoded), record.to_bytes()};
      c.execute(kInsertBlock.v2, params);
    } else {
      // Version 1 splits the data: the block goes into full_blocks, and the links, the record and
      // the summary into block_records. Both inserts run in the same piece of work.
      SqlParams block_row{hash_value(1, header_hash), std::int64_t{block->height().value()},
                          std::int64_t{block->is_transaction_block()}, std::int64_t{compactified}, encoded};
      c.execute(kInsertBlock.v1, block_row);
      SqlParams record_row{hash_value(1, header_hash), hash_value(1, block->prev_header_hash()),
                           std::int64_t{block->height().value()}, record.to_bytes(), ses,
                           std::int64_t{record.is_transaction_block()}};
      c.execute(kInsertRecord.v1, record_row);
    }
    // The uncompressed size is handed out so that the cache need not encode the block again.
    return encoded.size();
  };
  const std::size_t size = co_await chain_db::write(db_, held, std::move(work));
  // Reached only if the write did not throw, so a failed insert leaves the cache untouched.
  cache_block(header_hash, std::move(block), size);
}

async::Task<void> BlockStore::set_in_chain(std::vector<bytes32> header_hashes, Writer* held) {
  // Version 1 has no column to set, so callers may call this for either layout.
  if (db_version() != 2) co_return;
  auto work = [hashes = std::move(header_hashes)](SqliteConnection& c) {
    std::size_t changed = 0;
    for (const bytes32& h : hashes) {
      SqlParams params{hash_value(2, h)};
      c.execute(kSetInChain.v2, params);
      // SQLite counts matched rows even when the value stays the same, so a block already marked
      // still adds 1 and only an absent hash adds 0.
      changed += static_cast<std::size_t>(c.changes());
    }
    // Any shortfall means that some hash has no row. The message lists all the hashes asked for,
    // not just the absent ones.
    if (changed != hashes.size()) {
      std::string list;
      for (const bytes32& h : hashes) list += (list.empty() ? "" : ", ") + h.to_string();
      throw std::runtime_error("The blockchain database is corrupt. All of [" + list + "] should exist");
    }
  };
  co_await chain_db::write(db_, held, std::move(work));
}

// Only unmarks blocks above the height; their rows stay and can be marked again. Stored peaks and
// cached blocks are not touched, so moving the peak is a separate call to set_peak.
async::Task<void> BlockStore::rollback(std::int64_t height, Writer* held) {
  if (db_version() != 2) co_return;
  auto work = [height](SqliteConnection& c) {
    SqlParams params{height};
    c.execute(kRollback.v2, params);
  };
  co_await chain_db::write(db_, held, std::move(work));
}

async::Task<void> BlockStore::set_peak(bytes32 header_hash, Writer* held) {
  auto work = [version = db_version(), header_hash](SqliteConnection& c) {
    // Version 1 finds its peak by flag, so the old one has to be cleared before the new one is
    // set, or two rows would claim to be the peak.
    if (version != 2) c.execute(kClearPeak.v1);
    SqlParams params{hash_value(version, header_hash)};
    c.execute(kSetPeak.for_version(version), params);
  };
  co_await chain_db::write(db_, held, std::move(work));
}

async::Task<std::optional<std::pair<bytes32, uint32>>> BlockStore::get_peak(const Scope* held) {
  auto work = [version = db_version()](SqliteConnection& c) -> std::optional<std::pair<bytes32, uint32>> {
    auto row = c.fetch_one(kGetPeak.for_version(version));
    if (!row) return std::nullopt;
    const bytes32 hash = chain_db::hash_from((*row)[0]);
    // Version 1 reads hash and height from the same row; version 2 stores only the hash and needs
    // the second lookup below.
    if (version != 2) return std::make_pair(hash, uint32(row->get_int(1)));
    SqlParams params{hash_value(2, hash)};
    auto height = c.fetch_one(kHeightOf.v2, params);
    // A peak hash whose block is not stored is reported as no peak.
    if (!height) return std::nullopt;
    return std::make_pair(hash, uint32(height->get_int(0)));
  };
  // Two statements: one snapshot.
  auto reader = co_await db_.reader(held);
  auto peak = co_await reader->run(std::move(work));
  co_return peak;
}

async::Task<void> BlockStore::replace_proof(bytes32 header_hash, FullBlockPtr block, Writer* held) {
  // The row is found by header_hash, so a block with another hash would be stored under a key that
  // is not its own.
  if (block->header_hash() != header_hash) {
    throw std::invalid_argument(fmt::format("block {} replaces the proofs of another block, {}",
                                            block->header_hash().to_string(), header_hash.to_string()));
  }
  auto work = [version = db_version(), header_hash, block](SqliteConnection& c) {
    const Bytes encoded = block->to_bytes();
    SqlParams params{stored_form(version, encoded), std::int64_t{block->is_fully_compactified()},
                     hash_value(version, header_hash)};
    // Changes the block bytes and the compactified flag only; the block record, the summary and
    // the main-chain mark keep their values.
    c.execute(kReplaceProof.for_version(version), params);
    return encoded.size();
  };
  const std::size_t size = co_await chain_db::write(db_, held, std::move(work));
  // Replaces the cached copy too; otherwise get_full_block would go on returning the old proofs
  // until the entry was evicted.
  cache_block(header_hash, std::move(block), size);
}

async::Task<void> BlockStore::persist_sub_epoch_challenge_segments(bytes32 ses_block_hash,
                                                                   std::vector<SubEpochChallengeSegment> segments,
                                                                   Writer* held) {
  // Takes a copy, because the original list is moved into the cache once the write has succeeded.
  SubEpochSegments record{segments};
  auto work = [version = db_version(), ses_block_hash, encoded = record.to_bytes()](SqliteConnection& c) {
    SqlParams params{hash_value(version, ses_block_hash), encoded};
    c.execute(kPersistSegments.for_version(version), params);
  };
  co_await chain_db::write(db_, held, std::move(work));
  caches_->segments.put(ses_block_hash, std::move(segments));
}

async::Task<std::optional<std::vector<SubEpochChallengeSegment>>> BlockStore::get_sub_epoch_challenge_segments(
    bytes32 ses_block_hash, const Scope* held) {
  // A cached list is returned without opening a database read.
  if (auto cached = caches_->segments.get(ses_block_hash)) co_return cached;
  auto work = [version = db_version(), ses_block_hash](
                  SqliteConnection& c) -> std::optional<std::vector<SubEpochChallengeSegment>> {
    SqlParams params{hash_value(version, ses_block_hash)};
    auto row = c.fetch_one(kGetSegments.for_version(version), params);
    if (!row) return std::nullopt;
    return SubEpochSegments::from_bytes(chain_db::blob_of((*row)[0])).challenge_segments;
  };
  auto segments = co_await chain_db::read(db_, held, std::move(work));
  // Only lists that exist are cached; a block without segments is looked up again on the next
  // call, so segments persisted later are seen.
  if (segments) caches_->segments.put(ses_block_hash, *segments);
  co_return segments;
}

async::Task<FullBlockPtr> BlockStore::get_full_block(bytes32 header_hash, const Scope* held) {
  // A hit answers from memory and does not use `held`.
  if (auto cached = cached_block(header_hash)) co_return cached;
  auto work = [version = db_version(), header_hash](SqliteConnection& c) -> DecodedBlock {
    SqlParams params{hash_value(version, header_hash)};
    auto row = c.fetch_one(kGetBlock.for_version(version), params);
    // An empty DecodedBlock has a null pointer, which becomes the method's null result and skips
    // the cache.
    if (!row) return {};
    // Decompression and decoding happen inside the work, so the code after the co_await only has
    // to store a pointer.
    return decode_block(stored_block_bytes(version, (*row)[0]));
  };
  DecodedBlock found = co_await chain_db::read(db_, held, std::move(work));
  if (found.block) cache_block(header_hash, found.block, found.encoded_size);
  co_return found.block;
}

async::Task<std::optional<Bytes>> BlockStore::get_full_block_bytes(bytes32 header_hash, const Scope* held) {
  // The cache holds decoded blocks only, so a hit has to encode the block again.
  if (auto cached = cached_block(header_hash)) co_return cached->to_bytes();
  auto work = [version = db_version(), header_hash](SqliteConnection& c) -> std::optional<Bytes> {
    SqlParams params{hash_value(version, header_hash)};
    auto row = c.fetch_one(kGetBlock.for_version(version), params);
    if (!row) return std::nullopt;
    // Returned without decoding, and therefore not added to the cache.
    return stored_block_bytes(version, (*row)[0]);
  };
  auto bytes = co_await chain_db::read(db_, held, std::move(work));
  co_return bytes;
}

async::Task<std::vector<FullBlockPtr>> BlockStore::get_full_blocks_at(std::vector<uint32> heights,
                                                                      const Scope* held) {
  // Returns before any database work, as there is nothing to look up.
  if (heights.empty()) co_return std::vector<FullBlockPtr>{};
  auto work = [version = db_version(), limit = options_.max_variables,
               values = height_values(heights)](SqliteConnection& c) {
    std::vector<FullBlockPtr> out;
    chain_db::for_each_chunk(values, limit, [&](SqlParams chunk) {
      const std::string sql = chain_db::with_placeholders(kBlocksAt.for_version(version), chunk.size());
      // Results come in the order the database gives them, with every stored block at each height;
      // a height with no block is skipped silently. The cache is neither read nor filled.
      for (const SqlRow& row : c.fetch_all(sql, chunk))
        out.push_back(decode_block(stored_block_bytes(version, row[0])).block);
    });
    return out;
  };
  auto blocks = co_await chain_db::read(db_, held, std::move(work));
  co_return blocks;
}

async::Task<std::optional<GeneratorBlockInfo>> BlockStore::get_block_info(bytes32 header_hash, const Scope* held) {
  if (auto cached = cached_block(header_hash)) co_return block_info_of(*cached);
  auto work = [version = db_version(), header_hash](SqliteConnection& c) -> std::optional<GeneratorBlockInfo> {
    SqlParams params{hash_value(version, header_hash)};
    auto row = c.fetch_one(kGetBlock.for_version(version), params);
    if (!row) return std::nullopt;
    const Bytes encoded = stored_block_bytes(version, (*row)[0]);
    try {
      // Picks out just the needed fields, which avoids decoding the whole block; if it throws, the
      // full decode below answers instead.
      return block_info_from_block(encoded);
    } catch (const std::exception& e) {
      log().error("cheap parser failed for block at height {}: {}", row->get_int(1), e.what());
    }
    return block_info_of(FullBlock::from_bytes(encoded));
  };
  auto info = co_await chain_db::read(db_, held, std::move(work));
  co_return info;
}

// An empty result has two meanings: the block is not stored, or it is stored and has no generator.
async::Task<std::optional<SerializedProgram>> BlockStore::get_generator(bytes32 header_hash, const Scope* held) {
  if (auto cached = cached_block(header_hash)) co_return cached->transactions_generator;
  auto work = [version = db_version(), header_hash](SqliteConnection& c) -> std::optional<SerializedProgram> {
    SqlParams params{hash_value(version, header_hash)};
    auto row = c.fetch_one(kGetBlock.for_version(version), params);
    if (!row) return std::nullopt;
    return generator_of(stored_block_bytes(version, (*row)[0]), row->get_int(1));
  };
  auto generator = co_await chain_db::read(db_, held, std::move(work));
  co_return generator;
}

async::Task<std::vector<SerializedProgram>> BlockStore::get_generators_at(std::vector<uint32> heights,
                                                                         const Scope* held) {
  // Picks one block per height by its main-chain mark, which only version 2 has.
  require_version_2(db_version(), "get_generators_at");
  if (heights.empty()) co_return std::vector<SerializedProgram>{};
  auto work = [limit = options_.max_variables, heights = std::move(heights)](SqliteConnection& c) {
    // Separates two failures: a height with no key has no main-chain block, while a key with an
    // empty value is a block without a generator.
    std::unordered_map<std::uint32_t, std::optional<SerializedProgram>> by_height;
    chain_db::for_each_chunk(height_values(heights), limit, [&](SqlParams chunk) {
      const std::string sql = chain_db::with_placeholders(kMainChainBlocksAt.v2, chunk.size());
      for (const SqlRow& row : c.fetch_all(sql, chunk)) {
        const std::int64_t height = row.get_int(1);
        by_height[uint32(height).value()] = generator_of(stored_block_bytes(2, row[0]), height);
      }
    });
    std::vector<SerializedProgram> out;
    out.reserve(heights.size());
    // Follows the request, so the result lines up with `heights` item by item and a repeated
    // height repeats its generator.
    for (uint32 h : heights) {
      auto it = by_height.find(h.value());
      if (it == by_height.end()) throw std::runtime_error(fmt::format("no main-chain block at height {}", h.value()));
      // A different exception type from the absent block above, so callers can tell a bad
      // reference from a gap in the database.
      if (!it->second) throw ValidationError(Err::GENERATOR_REF_HAS_NO_GENERATOR);
      out.push_back(*it->second);
    }
    return out;
  };
  auto generators = co_await chain_db::read(db_, held, std::move(work));
  co_return generators;
}

async::Task<std::vector<BlockRecord>> BlockStore::get_block_records_by_hash(std::vector<bytes32> header_hashes,
                                                                            const Scope* held) {
  auto work = [version = db_version(), limit = options_.max_variables,
               hashes = std::move(header_hashes)](SqliteConnection& c) {
    // Records have no cache in this class, so each call decodes them from the rows.
    auto record = [](const SqlValue& v) { return BlockRecord::from_bytes(chain_db::blob_of(v)); };
    return in_order_asked(fetch_by_hash(c, kRecordsByHash.for_version(version), version, limit, hashes, record),
                          hashes);
  };
  auto records = co_await chain_db::read(db_, held, std::move(work));
  co_return records;
}

async::Task<std::vector<FullBlockPtr>> BlockStore::get_blocks_by_hash(std::vector<bytes32> header_hashes,
                                                                      const Scope* held) {
  std::unordered_map<bytes32, FullBlockPtr> found;
  std::vector<bytes32> missing;
  // Splits the request: cached blocks go straight into `found`, the rest into one database read. A
  // hash that is absent twice is listed twice, which fetch_by_hash tolerates.
  for (const bytes32& h : header_hashes) {
    if (auto cached = cached_block(h)) {
      found.emplace(h, std::move(cached));
    } else {
      missing.push_back(h);
    }
  }
  if (!missing.empty()) {
    auto work = [version = db_version(), limit = options_.max_variables,
                 missing = std::move(missing)](SqliteConnection& c) {
      auto block = [version](const SqlValue& v) { return decode_block(stored_block_bytes(version, v)); };
      return fetch_by_hash(c, kBlocksByHash.for_version(version), version, limit, missing, block);
    };
    auto read = co_await chain_db::read(db_, held, std::move(work));
    for (auto& [hash, decoded] : read) {
      // The pointer is copied into the cache before the next line moves it into `found`. Since
      // `found` holds its own pointer, the result is complete even if later insertions evict this
      // block.
      cache_block(hash, decoded.block, decoded.encoded_size);
      found.emplace(hash, std::move(decoded.block));
    }
  }
  // Throws if a hash was in neither the cache nor the database; the blocks that were read stay
  // cached.
  co_return in_order_asked(found, header_hashes);
}

async::Task<std::vector<Bytes>> BlockStore::get_block_bytes_by_hash(std::vector<bytes32> header_hashes,
                                                                    const Scope* held) {
  auto work = [version = db_version(), limit = options_.max_variables,
               hashes = std::move(header_hashes)](SqliteConnection& c) {
    // Reads the stored bytes directly and passes over the cache, whose decoded blocks would have
    // to be encoded again.
    auto bytes = [version](const SqlValue& v) { return stored_block_bytes(version, v); };
    return in_order_asked(fetch_by_hash(c, kBlocksByHash.for_version(version), version, limit, hashes, bytes),
                          hashes);
  };
  auto blocks = co_await chain_db::read(db_, held, std::move(work));
  co_return blocks;
}

async::Task<std::optional<BlockRecord>> BlockStore::get_block_record(bytes32 header_hash, const Scope* held) {
  auto work = [version = db_version(), header_hash](SqliteConnection& c) -> std::optional<BlockRecord> {
    SqlParams params{hash_value(version, header_hash)};
    auto row = c.fetch_one(kRecord.for_version(version), params);
    // An unknown hash gives an empty result here, whereas get_block_records_by_hash throws for it.
    if (!row) return std::nullopt;
    return BlockRecord::from_bytes(chain_db::blob_of((*row)[0]));
  };
  auto record = co_await chain_db::read(db_, held, std::move(work));
  co_return record;
}

async::Task<std::unordered_map<bytes32, BlockRecord>> BlockStore::get_block_records_in_range(std::int64_t start,
                                                                                              std::int64_t stop,
                                                                                              const Scope* held) {
  auto work = [version = db_version(), start, stop](SqliteConnection& c) {
    // Both ends are included. Blocks off the main chain are returned as well, so there can be more
    // records than heights; the map is keyed by hash for that reason.
    SqlParams params{start, stop};
    return records_of(c.fetch_all(kRecordsInRange.for_version(version), params));
  };
  auto records = co_await chain_db::read(db_, held, std::move(work));
  co_return records;
}

async::Task<std::vector<Bytes>> BlockStore::get_block_bytes_in_range(std::int64_t start, std::int64_t stop,
                                                                     const Scope* held) {
  require_version_2(db_version(), "get_block_bytes_in_range");
  auto work = [start, stop](SqliteConnection& c) {
    SqlParams params{start, stop};
    const std::vector<SqlRow> rows = c.fetch_all(kMainChainBytesInRange.v2, params);
    // The main chain holds one block per height, so the row count shows any gap: 10 to 14 must
    // give 14 - 10 + 1 = 5 rows. A stop one below start expects none and returns an empty list.
    if (static_cast<std::int64_t>(rows.size()) != stop - start + 1)
      throw std::runtime_error(fmt::format("Some blocks in range {}-{} were not found.", start, stop));
    std::vector<Bytes> out;
    out.reserve(rows.size());
    for (const SqlRow& row : rows) out.push_back(stored_block_bytes(2, row[0]));
    return out;
  };
  auto blocks = co_await chain_db::read(db_, held, std::move(work));
  co_return blocks;
}

async::Task<std::pair<std::unordered_map<bytes32, BlockRecord>, std::optional<bytes32>>>
BlockStore::get_block_records_close_to_peak(std::int64_t blocks_n, const Scope* held) {
  using Result = std::pair<std::unordered_map<bytes32, BlockRecord>, std::optional<bytes32>>;
  auto peak = co_await get_peak(held);
  // With no peak the map is empty and so is the hash.
  if (!peak) co_return Result{};
  // Computed in signed 64 bits, so a short chain is no problem: peak 100 and blocks_n 500 give
  // -400, which selects every record. Peak 1000 and blocks_n 100 give 900, and height 900 itself
  // is included. There is no upper bound, so records stored above the peak are returned too.
  auto work = [version = db_version(), from = std::int64_t{peak->second.value()} - blocks_n](SqliteConnection& c) {
    SqlParams params{from};
    return records_of(c.fetch_all(kRecordsFrom.for_version(version), params));
  };
  auto records = co_await chain_db::read(db_, held, std::move(work));
  co_return Result{std::move(records), peak->first};
}

// Goes through the write path although it only selects, so it takes a Writer and not a Scope. An
// empty result means that the block is not stored.
async::Task<std::optional<bool>> BlockStore::is_fully_compactified(bytes32 header_hash, Writer* held) {
  auto work = [version = db_version(), header_hash](SqliteConnection& c) -> std::optional<bool> {
    SqlParams params{hash_value(version, header_hash)};
    auto row = c.fetch_one(kIsCompactified.for_version(version), params);
    if (!row) return std::nullopt;
    return row->get_int(0) == 1;
  };
  auto flag = co_await chain_db::write(db_, held, std::move(work));
  co_return flag;
}

async::Task<std::vector<uint32>> BlockStore::get_random_not_compactified(std::int64_t number) {
  auto work = [version = db_version(), number](SqliteConnection& c) {
    // Bound to LIMIT, so at most this many heights come back, fewer when not enough qualify, in
    // random order.
    SqlParams params{number};
    std::vector<uint32> out;
    for (const SqlRow& row : c.fetch_all(kRandomNotCompactified.for_version(version), params))
      out.emplace_back(row.get_int(0));
    return out;
  };
  auto heights = co_await chain_db::read(db_, nullptr, std::move(work));
  co_return heights;
}

namespace {

async::Task<std::int64_t> count_with_flag(DBWrapper2& db, std::int64_t flag) {
  auto work = [version = db.db_version(), flag](SqliteConnection& c) {
    SqlParams params{flag};
    // count(*) without GROUP BY yields exactly one row, even for an empty table, so the result is
    // dereferenced without a check.
    return c.fetch_one(kCountCompactified.for_version(version), params)->get_int(0);
  };
  const std::int64_t n = co_await chain_db::read(db, nullptr, std::move(work));
  co_return n;
}

}  // namespace

async::Task<std::int64_t> BlockStore::count_compactified_blocks() { return count_with_flag(db_, 1); }
async::Task<std::int64_t> BlockStore::count_uncompactified_blocks() { return count_with_flag(db_, 0); }

}  // namespace morv
