/*
 * Keeps provers in memory by plot path, together with the keys belonging to each plot, and carries
 * them across restarts in a versioned file. Saving turns each prover into bytes beside its keys;
 * loading has the factory rebuild the prover and takes the keys from the record. One mutex guards
 * the map and the changed flag, and lookups hand out copies, so callers never hold a reference
 * into the map. Saving and loading log their failures instead of throwing them.
 */
#include "morv/plotting/plot_cache.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <tuple>

#include "morv/plotting/plot_memo.hpp"
#include "morv/util/files.hpp"
#include "morv/util/log.hpp"
#include "morv/util/streamable.hpp"
#include "morv/util/versioned_blob.hpp"

namespace morv::plotting {

namespace fs = std::filesystem;

// The file's records. Kept here, out of every header: their generated text
// form would show prover bytes, and with them the memo.
namespace cache_file {

// One cached plot as stored. The public keys are kept beside the prover bytes, so loading does not
// have to parse the memo to derive them again. A change to these members changes the stored layout
// and needs a new CURRENT_VERSION, or older files would be decoded wrongly.
struct DiskCacheEntry {
  Bytes prover_data;
  bls::G1Element farmer_public_key;
  std::optional<bls::G1Element> pool_public_key;
  std::optional<bytes32> pool_contract_puzzle_hash;
  bls::G1Element plot_public_key;
  uint64 last_use;  // Unix seconds, truncated
  MORV_STREAMABLE_NO_JSON_MEMBERS(DiskCacheEntry, prover_data, farmer_public_key, pool_public_key,
                                  pool_contract_puzzle_hash, plot_public_key, last_use)
};

struct CacheDataV1 {
  std::vector<std::tuple<std::string, DiskCacheEntry>> entries;
  MORV_STREAMABLE_NO_JSON_MEMBERS(CacheDataV1, entries)
};

}  // namespace cache_file

namespace {

const Logger& logger() {
  static const Logger log("morv.plotting.plot_cache");
  return log;
}

// The most prover bytes a plot of size k plausibly has: its stored table,
// estimated at ceil(2^k / 10^8) * ceil(k / 8) bytes, the memo and 2000 bytes
// of slack. Nothing for sizes so large that no bound applies.
constexpr unsigned kMaxBoundedK = 120;
constexpr unsigned __int128 kTableBytesPerUnit = 100000000;
constexpr unsigned __int128 kPlausibilitySlack = 2000;

// Both divisions round up, the second to whole bytes. For k = 32, 2^32 = 4294967296 entries make
// 43 units of 10^8, times (32 + 7) / 8 = 4 bytes, so 172 bytes. The 128-bit type is needed because
// the shift goes up to 120.
std::optional<unsigned __int128> estimated_table_size(unsigned k) {
  if (k > kMaxBoundedK) return std::nullopt;
  const unsigned __int128 entries = static_cast<unsigned __int128>(1) << k;
  return (entries + kTableBytesPerUnit - 1) / kTableBytesPerUnit * ((k + 7) / 8);
}

}  // namespace

CacheEntry CacheEntry::from_disk_prover(ProverPtr prover, double now) {
  // The memo has to be parsed before the prover is moved into the entry. If parsing throws, no
  // entry is made.
  const PlotMemo memo = parse_plot_info(prover->get_memo());
  const bls::G1Element plot_public_key = plot_public_key_for(memo);
  return CacheEntry{std::move(prover), memo.farmer_public_key, memo.pool_public_key, memo.pool_contract_puzzle_hash,
                    plot_public_key, now};
}

Cache::Cache(fs::path path, const ProverFactory& factory) : path_(std::move(path)), factory_(factory) {
  fs::create_directories(path_.parent_path());
}

void Cache::update(const std::string& path, CacheEntry entry) {
  const std::lock_guard guard(mutex_);
  // Replaces an entry already held for the path. The flag is set without comparing old and new, so
  // storing an equal entry also counts as a change.
  data_.insert_or_assign(path, std::move(entry));
  changed_ = true;
}

void Cache::remove(const std::vector<std::string>& paths) {
  const std::lock_guard guard(mutex_);
  for (const std::string& path : paths) {
    // Unknown paths are ignored, and the flag is set only when an entry really went.
    if (data_.erase(path) > 0) changed_ = true;
  }
}

void Cache::bump_last_use(const std::string& path, double now) {
  const std::lock_guard guard(mutex_);
  const auto it = data_.find(path);
  // Does not set changed_, so a newer time of use alone does not mark the cache as needing a save;
  // it reaches the file with the next save made for another reason. An unknown path does nothing.
  if (it != data_.end()) it->second.bump_last_use(now);
}

void Cache::save() {
  // Held until the file is written. An update cannot slip in between collecting the entries and
  // clearing changed_, where it would be marked as saved without being in the file.
  const std::lock_guard guard(mutex_);
  try {
    cache_file::CacheDataV1 data;
    data.entries.reserve(data_.size());
    for (const auto& [path, entry] : data_) {
      data.entries.emplace_back(
          path, cache_file::DiskCacheEntry{entry.prover->to_bytes(), entry.farmer_public_key, entry.pool_public_key,
                                           entry.pool_contract_puzzle_hash, entry.plot_public_key,
                                           uint64(static_cast<std::uint64_t>(entry.last_use))});
    }
    const Bytes bytes = VersionedBlob{uint16(CURRENT_VERSION), data.to_bytes()}.to_bytes();
    // Mode 0600: prover bytes carry memos, so local master keys.
    if (!write_file_atomic(path_, bytes, 0600)) throw std::runtime_error("the new file could not replace the old one");
    // Reached only after the file was replaced. After a failure the flag keeps its value, so a
    // pending change still shows as unsaved.
    changed_ = false;
    logger().info("Saved {} bytes of cached data", bytes.size());
  } catch (const std::exception& e) {
    logger().error("Failed to save cache: {}", e.what());
  }
}

void Cache::load() {
  try {
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      std::error_code ec;
      // Having no cache file is an ordinary start and gets a debug line only; a file that exists
      // but cannot be opened is reported as an error.
      if (!fs::exists(path_, ec)) {
        logger().debug("Cache {} not found", path_.string());
        return;
      }
      throw std::runtime_error("cannot open " + path_.string());
    }
    const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read " + path_.string());
    logger().info("Loaded {} bytes of cached data", bytes.size());
    const VersionedBlob stored = VersionedBlob::from_bytes(bytes);
    // Checked before the blob is decoded, because the records of another version need not have
    // this layout.
    if (stored.version != CURRENT_VERSION)
      throw ValueError(fmt::format("Invalid cache version {}. Expected version {}.", stored.version, CURRENT_VERSION));
    const cache_file::CacheDataV1 data = cache_file::CacheDataV1::from_bytes(stored.blob);

    // Taken only once the whole file has been decoded, so slow reading blocks nobody and an
    // unreadable file or a wrong version leaves the current entries in place. From here on the old
    // entries are gone; if rebuilding a prover throws, those rebuilt before it stay.
    const std::lock_guard guard(mutex_);
    data_.clear();
    std::map<unsigned, std::optional<unsigned __int128>> table_size_by_k;  // computed once per k
    for (const auto& [path, disk] : data.entries) {
      ProverPtr prover = factory_.from_bytes(disk.prover_data);
      const unsigned k = prover->get_size();
      auto known = table_size_by_k.find(k);
      if (known == table_size_by_k.end()) known = table_size_by_k.emplace(k, estimated_table_size(k)).first;
      // An empty estimate, for k above 120, skips the check. Otherwise the limit itself still
      // passes: with k = 32 and a memo of 128 bytes it is 172 + 128 + 2000 = 2300, so an entry of
      // 2301 prover bytes is dropped and the loop goes on with the next.
      if (known->second &&
          disk.prover_data.size() > *known->second + prover->get_memo().size() + kPlausibilitySlack) {
        logger().warning(
            "Suspicious cache entry dropped. Recommended: stop the harvester, remove {}, restart. Entry: size {}, "
            "path {}",
            path_.string(), disk.prover_data.size(), path);
        continue;
      }
      data_.insert_or_assign(path, CacheEntry{std::move(prover), disk.farmer_public_key, disk.pool_public_key,
                                              disk.pool_contract_puzzle_hash, disk.plot_public_key,
                                              static_cast<double>(disk.last_use.value())});
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info("Parsed {} cache entries in {:.2f}s", data_.size(), seconds);
  } catch (const std::exception& e) {
    logger().error("Failed to load cache: {}", e.what());
  }
}

// Returns a copy made under the lock. Setting the last use on that copy does not reach the cache;
// bump_last_use does.
std::optional<CacheEntry> Cache::get(const std::string& path) const {
  const std::lock_guard guard(mutex_);
  const auto it = data_.find(path);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Cache::keys() const {
  const std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (const auto& [path, entry] : data_) out.push_back(path);
  return out;
}

std::vector<CacheEntry> Cache::values() const {
  const std::lock_guard guard(mutex_);
  std::vector<CacheEntry> out;
  out.reserve(data_.size());
  for (const auto& [path, entry] : data_) out.push_back(entry);
  return out;
}

// Paths and entries come from one locked pass and so belong together, which separate calls of
// keys() and values() cannot promise when another thread updates in between.
std::vector<std::pair<std::string, CacheEntry>> Cache::items() const {
  const std::lock_guard guard(mutex_);
  return {data_.begin(), data_.end()};
}

std::size_t Cache::size() const {
  const std::lock_guard guard(mutex_);
  return data_.size();
}

// True from an update or a real removal until a save succeeds; loading does not touch it.
bool Cache::changed() const {
  const std::lock_guard guard(mutex_);
  return changed_;
}

}  // namespace morv::plotting
