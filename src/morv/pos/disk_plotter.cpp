#include "morv/pos/disk_plotter.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/pos/compression.hpp"
#include "morv/pos/plot_format.hpp"
#include "morv/pos/plotter_core.hpp"
#include "morv/util/hex.hpp"

namespace morv::pos {
namespace detail {

void TableOutput::write(std::span<const std::uint8_t> bytes) {
  out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out_) throw std::runtime_error("cannot write " + path_.string());
}

void* map_large(std::size_t bytes) {
  // Map one alignment unit more than asked and trim both ends to the aligned
  // part, which the huge-page request then covers whole.
  constexpr std::size_t align = std::size_t{2} << 20;
  void* raw = ::mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (base + align - 1) / align * align;
  if (aligned > base) ::munmap(raw, aligned - base);
  const std::size_t after = base + bytes + align - (aligned + bytes);
  if (after > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), after);
  // Only a request: without transparent huge pages the mapping works the same.
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_large(void* memory, std::size_t bytes) { ::munmap(memory, bytes); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check_table_count(std::uint64_t count, int level, int k) {
  const std::uint64_t max_count = (std::uint64_t{1} << (k + 1)) - 1;
  if (count == 0 || count > max_count)
    throw std::runtime_error(fmt::format("table {} has {} entries, outside what the format holds", level, count));
}

namespace {

// Room for the entries a range of buckets makes beyond its entry count: one
// more per kEntriesPerExtra entries plus kExtraEntries, tens of standard
// deviations above the one match per entry expected.
constexpr std::uint64_t kEntriesPerExtra = 8;
constexpr std::uint64_t kExtraEntries = 4096;

// Builds the table of `level` from the previous one, sorted in work.table
// with its bucket bounds in work.sort.start, and leaves it there, sorted.
void next_table(Workspace& work, int level, int k, WorkerPool& pool) {
  // Several ranges per thread even out the threads' shares.
  const unsigned parts = kRangesPerThread * pool.size();
  const std::uint64_t buckets = bucket_count(k);
  const std::span<const SmallEntry> table = work.table.span();
  const std::uint64_t n = table.size();
  const std::vector<std::uint64_t>& start = work.sort.start;
  auto bucket = [&](std::uint64_t b) { return table.subspan(start[b], start[b + 1] - start[b]); };

  // Each range of buckets hashes its matches while both buckets are in the
  // cache, into its own room in work.scratch; entries beyond the room (not
  // expected) go to its spill. Ranges and spills count their entries per
  // bucket for the sort as they go.
  std::vector<std::uint64_t> room{0};
  for (unsigned p = 0; p < parts; ++p) {
    const std::uint64_t entries = start[buckets * (p + 1) / parts] - start[buckets * p / parts];
    room.push_back(room.back() + entries + entries / kEntriesPerExtra + kExtraEntries);
  }
  const std::span<SmallEntry> out = work.scratch.resize(room.back());
  std::vector<std::uint64_t>& counts = work.sort.slot;
  counts.assign(std::size_t{2} * parts * buckets, 0);
  std::vector<std::span<const SmallEntry>> lists(std::size_t{2} * parts);  // the ranges, then the spills
  work.spill.resize(parts);
  parallel_for(pool, parts, buckets, [&](unsigned p, std::uint64_t first, std::uint64_t last) {
    const std::span<SmallEntry> own = out.subspan(room[p], room[p + 1] - room[p]);
    std::uint64_t* own_counts = counts.data() + std::size_t{p} * buckets;
    std::uint64_t* spill_counts = counts.data() + std::size_t{parts + p} * buckets;
    // Spilt through a local vector: neighbouring ranges' vectors share cache
    // lines, which every push_back would write.
    std::vector<SmallEntry> spill = std::move(work.spill[p]);
    spill.clear();
    std::uint64_t count = 0;
    BucketMatcher matcher;
    for (std::uint64_t b = first; b < last; ++b) {
      const std::uint64_t r = (b + 1) % buckets;
      const std::span<const SmallEntry> left = bucket(b), right = bucket(r);
      matcher.match(left, start[b], right, start[r], n, [&](std::uint32_t l, std::uint32_t rr, std::uint16_t offset) {
        const Node node = fx(level, k, left[l].meta, right[rr].meta);
        const SmallEntry e{node.y, node.meta, static_cast<std::uint32_t>(start[b] + l), offset};
        if (count < own.size()) {
          own[count++] = e;
          ++own_counts[bucket_of(node.y)];
        } else {
          spill.push_back(e);
          ++spill_counts[bucket_of(node.y)];
        }
      });
    }
    lists[p] = own.first(count);
    work.spill[p] = std::move(spill);
    lists[parts + p] = work.spill[p];
  });
  std::uint64_t total = 0;
  for (const auto& list : lists) total += list.size();
  check_table_count(total, level, k);
  // The previous table is no longer read: its array takes the sorted one.
  bucket_sort<SmallEntry>(lists, work.table.resize(total), 0, buckets, pool, work.sort, true);
}

}  // namespace

TableCounts plot_in_memory(const PlotId& plot_id, int k, WorkerPool& pool, TableOutput& out, std::ostream& log,
                           Workspace& work) {
  TableCounts counts{};
  log << "Computing table 1" << std::endl;
  auto start = std::chrono::steady_clock::now();
  const std::span<SmallEntry> first = work.scratch.resize(std::size_t{1} << k);
  const unsigned parts = kRangesPerThread * pool.size();
  const std::uint64_t buckets = bucket_count(k);
  std::vector<std::uint64_t>& bucket_counts = work.sort.slot;
  bucket_counts.assign(std::size_t{parts} * buckets, 0);
  std::vector<std::span<const SmallEntry>> ranges(parts);
  parallel_for(pool, parts, first.size(), [&](unsigned p, std::uint64_t b, std::uint64_t e) {
    std::uint64_t* own = bucket_counts.data() + std::size_t{p} * buckets;
    for (std::uint64_t x = b; x < e; ++x) {
      const Node n = f1(plot_id, k, x);
      first[x] = SmallEntry{n.y, n.meta, static_cast<std::uint32_t>(x), 0};
      ++own[bucket_of(n.y)];
    }
    ranges[p] = first.subspan(b, e - b);
  });
  bucket_sort<SmallEntry>(ranges, work.table.resize(first.size()), 0, buckets, pool, work.sort, true);
  for (int level = 1;; ++level) {
    const std::span<const SmallEntry> table = work.table.span();
    counts[level - 1] = table.size();
    out.add(table, level, k, pool);
    out.end_table();
    log << fmt::format("Table {}: {} entries in {:.2f} s", level, table.size(), seconds_since(start)) << std::endl;
    if (level == kTableCount) return counts;
    log << "Computing table " << level + 1 << std::endl;
    start = std::chrono::steady_clock::now();
    next_table(work, level + 1, k, pool);
  }
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

// Partitions the external plotter starts from; more when memory is short.
constexpr unsigned kMinPartitions = 16;
// Budget of the external plotter when the caller gives none.
constexpr std::uint64_t kDefaultBufferMib = 4096;

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot sync " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::uint64_t plotter_memory_mib(int k) {
  // Two levels of 32-byte working entries (or one level and the sort's second
  // array), the second with an eighth more room, and the packed table come
  // to about 76 bytes an entry; the sort's counters and allocator slack
  // bring the measured peak resident size (bench/pos) near 90.
  const std::uint64_t per_entry = 96;
  return ((per_entry << k) + (1u << 20) - 1) >> 20;
}

DiskPlotter::DiskPlotter() : DiskPlotter(std::cout) {}
DiskPlotter::DiskPlotter(std::ostream& log) : log_(&log), work_(std::make_unique<detail::Workspace>()) {}
DiskPlotter::~DiskPlotter() = default;

void DiskPlotter::create_plot_disk(const std::string& tmp_dir, const std::string& tmp2_dir,
                                   const std::string& final_dir, const std::string& filename, int k,
                                   std::span<const std::uint8_t> memo, std::span<const std::uint8_t> plot_id,
                                   std::uint32_t buffer_mb, std::uint32_t buckets, std::uint64_t /*stripe_size*/,
                                   std::uint32_t threads, bool /*nobitfield*/, int compression_level) {
  if (k < kMinK || k > kMaxK) throw std::invalid_argument(fmt::format("plot size k={} is outside {}..{}", k, kMinK, kMaxK));
  if (plot_id.size() != 32) throw std::invalid_argument("plot id must be 32 bytes");
  if (memo.size() > kMaxMemoBytes) throw std::invalid_argument("memo is too long");
  if (compression_level < 0 || compression_level > kMaxCompressionLevel)
    throw std::invalid_argument(fmt::format("compression level {} is outside 0..{}", compression_level, kMaxCompressionLevel));
  // A name with a directory part would put the plot outside final_dir.
  const fs::path name(filename);
  if (filename.empty() || name.has_parent_path() || name == "." || name == "..")
    throw std::invalid_argument("plot file name must be a plain file name: " + filename);

  const bool in_memory = k <= kMaxInMemoryK && (buffer_mb == 0 || plotter_memory_mib(k) <= buffer_mb);
  detail::ExternalPlan plan{tmp_dir, tmp2_dir.empty() ? tmp_dir : tmp2_dir, filename, 0};
  if (!in_memory) {
    const std::uint64_t budget = buffer_mb != 0 ? buffer_mb : kDefaultBufferMib;
    const auto most = static_cast<unsigned>(bucket_count(k) < (1u << 16) ? bucket_count(k) : (1u << 16));
    // More partitions shrink the loaded partition but add write buffers:
    // take the fewest (from the caller's bucket count up) that fit.
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    for (unsigned p = std::max(kMinPartitions, std::bit_ceil(std::min(buckets, most))); p <= most; p *= 2) {
      least = std::min(least, detail::external_memory_mib(k, p));
      if (detail::external_memory_mib(k, p) <= budget) {
        plan.partitions = p;
        break;
      }
    }
    if (plan.partitions == 0)
      throw std::invalid_argument(
          fmt::format("k={} needs a buffer of at least {} MiB; {} MiB given", k, least, budget));
  }
  const unsigned workers = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());

  PlotHeader header;
  header.k = k;
  std::copy(plot_id.begin(), plot_id.end(), header.plot_id.begin());
  header.memo.assign(memo.begin(), memo.end());

  const fs::path tmp_file = fs::path(tmp_dir) / (filename + ".tmp");
  const fs::path compressed_tmp = fs::path(tmp_dir) / (filename + ".tmp.compressed");
  const fs::path final_tmp = fs::path(final_dir) / (filename + ".tmp");
  const fs::path final_file = fs::path(final_dir) / filename;
  std::ostream& log = *log_;
  log << "Plotting k=" << k << " plot id " << to_hex(plot_id) << " into " << tmp_file.string() << " with "
      << workers << " threads, "
      << (in_memory ? std::string("in memory") : fmt::format("{} partitions per table", plan.partitions))
      << std::endl;
  const auto start = std::chrono::steady_clock::now();

  try {
    {
      std::ofstream out(tmp_file, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot create " + tmp_file.string());
      out.seekp(static_cast<std::streamoff>(header.header_bytes()));
      detail::TableOutput tables(out, tmp_file);
      detail::WorkerPool pool(workers);
      header.counts = in_memory ? detail::plot_in_memory(header.plot_id, k, pool, tables, log, *work_)
                                : detail::plot_external(header.plot_id, k, pool, plan, tables, log);
      tables.finish();
      out.seekp(0);
      const auto head = header.encode();
      out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
      out.close();
      if (!out) throw std::runtime_error("cannot write " + tmp_file.string());
    }
    if (compression_level > 0) {
      detail::compress_plot(tmp_file, compressed_tmp, compression_level, log);
      fs::rename(compressed_tmp, tmp_file);
    }
    std::error_code ec;
    fs::rename(tmp_file, final_tmp, ec);
    if (ec) {  // another file system: copy instead
      fs::copy_file(tmp_file, final_tmp, fs::copy_options::overwrite_existing);
      fs::remove(tmp_file);
    }
    sync_file(final_tmp);
    fs::rename(final_tmp, final_file);
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp_file, ignored);
    fs::remove(compressed_tmp, ignored);
    fs::remove(final_tmp, ignored);
    throw;
  }
  log << fmt::format("Total time {:.2f} s", detail::seconds_since(start)) << std::endl;
  log << "Renamed final file from \"" << final_tmp.string() << "\" to \"" << final_file.string() << "\""
      << std::endl;
}

}  // namespace morv::pos
