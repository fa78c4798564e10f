// The external-memory plotter: each table lives in partition files by y range;
// one partition at a time is loaded, sorted, packed into the plot and matched
// against its neighbours (docs/proof-of-space.md, section 7).

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "morv/pos/plotter_core.hpp"

namespace morv::pos::detail {
namespace {

namespace fs = std::filesystem;

// Entries buffered per partition before they are appended to its file.
constexpr std::size_t kWriteBufferEntries = 2048;
// Table-1 inputs hashed per round while spreading them over the partitions.
constexpr std::uint64_t kF1ChunkEntries = std::uint64_t{1} << 16;

// The temporary files of one table. Appends from one thread; removes
// whatever files remain when destroyed. Files are opened only to append a
// full buffer, so that large partition counts need no more descriptors.
class PartitionSet {
 public:
  PartitionSet(const fs::path& dir, const std::string& stem, int level, unsigned partitions, int k)
      : counts_(partitions, 0), buffers_(partitions) {
    shift_ = std::countr_zero(bucket_count(k)) - std::countr_zero(partitions);
    for (unsigned p = 0; p < partitions; ++p) {
      paths_.push_back(dir / fmt::format("{}.table{}.part{}.tmp", stem, level, p));
      std::ofstream create(paths_.back(), std::ios::binary | std::ios::trunc);
      if (!create) throw std::runtime_error("cannot create " + paths_.back().string());
    }
  }
  PartitionSet(const PartitionSet&) = delete;
  PartitionSet& operator=(const PartitionSet&) = delete;
  ~PartitionSet() {
    std::error_code ignored;
    for (const auto& path : paths_) fs::remove(path, ignored);
  }

  void add(const WideEntry& e) { append(partition_of(e), {&e, 1}); }

  // Appends the entries of `lists`, list after list, as add() would one by
  // one: grouped by partition into `grouped` on the pool's threads, then
  // appended, partitions spread over the threads. The files get the same
  // bytes as from add().
  void add_all(std::span<const std::span<const WideEntry>> lists, LargeArray<WideEntry>& grouped, WorkerPool& pool) {
    std::uint64_t total = 0;
    for (const auto& list : lists) total += list.size();
    if (total == 0) return;
    const std::span<WideEntry> out = grouped.resize(total);
    group_by_key<WideEntry>(lists, size(), [this](const WideEntry& e) { return partition_of(e); }, out, pool,
                            spread_);
    const std::vector<std::uint64_t>& start = spread_.start;
    parallel_for(pool, kRangesPerThread * pool.size(), size(), [&](unsigned, std::uint64_t b, std::uint64_t e) {
      for (std::uint64_t p = b; p < e; ++p)
        append(static_cast<unsigned>(p), out.subspan(start[p], start[p + 1] - start[p]));
    });
  }

  // Ends the writing; returns the entry count of the table.
  std::uint64_t finish() {
    for (unsigned p = 0; p < size(); ++p) flush(p, {});
    std::uint64_t total = 0;
    for (auto c : counts_) total += c;
    return total;
  }

  unsigned size() const { return static_cast<unsigned>(paths_.size()); }
  std::uint64_t count(unsigned p) const { return counts_[p]; }

  // Reads partition p back into `into` and removes its file.
  std::span<WideEntry> load(unsigned p, LargeArray<WideEntry>& into) {
    const std::span<WideEntry> entries = into.resize(counts_[p]);
    std::ifstream in(paths_[p], std::ios::binary);
    in.read(reinterpret_cast<char*>(entries.data()), static_cast<std::streamsize>(entries.size() * sizeof(WideEntry)));
    if (!in) throw std::runtime_error("cannot read " + paths_[p].string());
    in.close();
    fs::remove(paths_[p]);
    return entries;
  }

 private:
  unsigned partition_of(const WideEntry& e) const { return static_cast<unsigned>(bucket_of(e.y) >> shift_); }

  // Buffers entries of partition p; a full buffer goes to the file with
  // them. Touches only partition p's state.
  void append(unsigned p, std::span<const WideEntry> entries) {
    counts_[p] += entries.size();
    auto& buffer = buffers_[p];
    if (buffer.size() + entries.size() < kWriteBufferEntries) {
      buffer.insert(buffer.end(), entries.begin(), entries.end());
      return;
    }
    flush(p, entries);
  }

  // Writes the buffer of partition p and then `more` to its file.
  void flush(unsigned p, std::span<const WideEntry> more) {
    auto& buffer = buffers_[p];
    if (buffer.empty() && more.empty()) return;
    std::ofstream file(paths_[p], std::ios::binary | std::ios::app);
    for (const std::span<const WideEntry> run : {std::span<const WideEntry>(buffer), more})
      file.write(reinterpret_cast<const char*>(run.data()), static_cast<std::streamsize>(run.size_bytes()));
    file.close();
    if (!file) throw std::runtime_error("cannot write " + paths_[p].string());
    buffer.clear();
  }

  int shift_;  // bucket >> shift_ is the partition
  std::vector<fs::path> paths_;
  std::vector<std::uint64_t> counts_;
  std::vector<std::vector<WideEntry>> buffers_;
  SortScratch spread_;
};

// A run of entries of one bucket with the table position of its first entry.
struct Bucket {
  std::vector<WideEntry> entries;
  std::uint64_t position = 0;
  std::uint64_t id() const { return bucket_of(entries.front().y); }
};

bool adjacent(std::uint64_t left, std::uint64_t right, int k) { return (left + 1) % bucket_count(k) == right; }

// Hashes every match of `left` with `right` into entries of table `level`.
void emit_matches(BucketMatcher& matcher, std::span<const WideEntry> left, std::uint64_t left_pos,
                  std::span<const WideEntry> right, std::uint64_t right_pos, std::uint64_t n, int level, int k,
                  std::vector<WideEntry>& out) {
  matcher.match(left, left_pos, right, right_pos, n, [&](std::uint32_t l, std::uint32_t r, std::uint16_t offset) {
    const Node node = fx(level, k, left[l].meta, right[r].meta);
    out.push_back(WideEntry{node.y, node.meta, left_pos + l, offset});
  });
}

}  // namespace

std::uint64_t external_memory_mib(int k, unsigned partitions) {
  // A loaded partition, the next one being read, the sort's second array
  // and the matches the loaded one yields, each about one partition of
  // 40-byte entries (the loaded array takes the matches again grouped by
  // partition), plus the write buffers. Table 1's inputs pass through two of
  // the arrays in chunks of at least kF1ChunkEntries.
  const std::uint64_t partition = (std::uint64_t{1} << k) / partitions * sizeof(WideEntry);
  const std::uint64_t buffers = std::uint64_t{partitions} * kWriteBufferEntries * sizeof(WideEntry);
  return (4 * partition + buffers + 2 * kF1ChunkEntries * sizeof(WideEntry) + (1u << 20) - 1) >> 20;
}

TableCounts plot_external(const PlotId& plot_id, int k, WorkerPool& pool, const ExternalPlan& plan,
                          TableOutput& out, std::ostream& log) {
  const unsigned parts = kRangesPerThread * pool.size();
  auto dir = [&](int level) { return level % 2 == 1 ? plan.tmp_dir : plan.tmp2_dir; };
  TableCounts counts{};
  log << "Computing table 1" << std::endl;
  auto start = std::chrono::steady_clock::now();
  auto current = std::make_unique<PartitionSet>(dir(1), plan.stem, 1, plan.partitions, k);
  // Working memory of every partition of every table: partition p is read
  // into loaded_arrays[p % 2] while the one before it is worked on. The
  // first two hold table 1's inputs while they are spread over the
  // partitions.
  std::array<LargeArray<WideEntry>, 2> loaded_arrays;
  LargeArray<WideEntry>& loaded_array = loaded_arrays[0];
  LargeArray<WideEntry> sorted_array;
  SortScratch sort;
  std::vector<std::vector<WideEntry>> per_part(parts);
  std::vector<std::span<const WideEntry>> lists(parts);
  const std::uint64_t chunk_entries = std::max(kF1ChunkEntries, (std::uint64_t{1} << k) / plan.partitions);
  for (std::uint64_t first = 0; first < (std::uint64_t{1} << k); first += chunk_entries) {
    const std::span<WideEntry> chunk = loaded_array.resize(std::min(chunk_entries, (std::uint64_t{1} << k) - first));
    parallel_for(pool, parts, chunk.size(), [&](unsigned t, std::uint64_t b, std::uint64_t e) {
      for (std::uint64_t i = b; i < e; ++i) {
        const Node n = f1(plot_id, k, first + i);
        chunk[i] = WideEntry{n.y, n.meta, first + i, 0};
      }
      lists[t] = chunk.subspan(b, e - b);
    });
    current->add_all(lists, sorted_array, pool);
  }
  std::uint64_t n = current->finish();

  std::vector<BucketMatcher> matchers(parts);
  for (int level = 1;; ++level) {
    counts[level - 1] = n;
    const bool last = level == kTableCount;
    std::unique_ptr<PartitionSet> next;
    if (!last) {
      log << "Computing table " << level + 1 << std::endl;
      next = std::make_unique<PartitionSet>(dir(level + 1), plan.stem, level + 1, plan.partitions, k);
    }
    Bucket head, tail;  // the table's first bucket, and the last bucket seen so far
    std::uint64_t position = 0;
    BucketMatcher matcher;
    std::vector<WideEntry> found;
    auto read = [&current, &loaded_arrays](unsigned p) {
      return std::async(std::launch::async, [&current, &loaded_arrays, p] {
        return current->load(p, loaded_arrays[p % 2]);
      });
    };
    std::future<std::span<WideEntry>> reading = read(0);
    for (unsigned p = 0; p < current->size(); ++p) {
      const std::span<const WideEntry> loaded = reading.get();
      if (p + 1 < current->size()) reading = read(p + 1);
      const std::uint64_t per_partition = bucket_count(k) / current->size();
      const std::span<const WideEntry> entries = sorted_array.resize(loaded.size());
      bucket_sort<WideEntry>(loaded, sorted_array.span(), p * per_partition, per_partition, pool, sort);
      out.add(entries, level, k, pool);
      if (last || entries.empty()) {
        position += entries.size();
        continue;
      }
      // The partition's non-empty buckets.
      std::vector<std::uint64_t>& bounds = sort.start;
      bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
      const std::span<const WideEntry> all(entries);
      auto bucket = [&](std::size_t i) { return all.subspan(bounds[i], bounds[i + 1] - bounds[i]); };
      const std::size_t buckets = bounds.size() - 1;

      if (head.entries.empty()) head = Bucket{{bucket(0).begin(), bucket(0).end()}, position};
      if (!tail.entries.empty() && adjacent(tail.id(), bucket_of(entries.front().y), k))
        emit_matches(matcher, tail.entries, tail.position, bucket(0), position, n, level + 1, k, found);
      // Pairs inside the partition, split into ranges for the threads.
      parallel_for(pool, parts, buckets - 1, [&](unsigned t, std::uint64_t b, std::uint64_t e) {
        // Filled through a local vector: neighbouring ranges' vectors share
        // cache lines, which every push_back would write.
        std::vector<WideEntry> matches = std::move(per_part[t]);
        matches.clear();
        for (std::uint64_t i = b; i < e; ++i)
          if (adjacent(bucket_of(all[bounds[i]].y), bucket_of(all[bounds[i + 1]].y), k))
            emit_matches(matchers[t], bucket(i), position + bounds[i], bucket(i + 1), position + bounds[i + 1], n,
                         level + 1, k, matches);
        per_part[t] = std::move(matches);
        lists[t] = per_part[t];
      });
      // The loaded partition is sorted into the other array: its own takes
      // the matches grouped by partition.
      next->add_all(lists, loaded_arrays[p % 2], pool);
      for (const WideEntry& e : found) next->add(e);
      found.clear();
      tail = Bucket{{bucket(buckets - 1).begin(), bucket(buckets - 1).end()}, position + bounds[buckets - 1]};
      position += entries.size();
    }
    out.end_table();
    log << fmt::format("Table {}: {} entries in {:.2f} s", level, n, seconds_since(start)) << std::endl;
    if (last) return counts;
    // The last bucket wraps around to the first.
    if (!tail.entries.empty() && adjacent(tail.id(), head.id(), k)) {
      emit_matches(matcher, tail.entries, tail.position, head.entries, head.position, n, level + 1, k, found);
      for (const WideEntry& e : found) next->add(e);
    }
    start = std::chrono::steady_clock::now();
    n = next->finish();
    check_table_count(n, level + 1, k);
    current = std::move(next);
  }
}

}  // namespace morv::pos::detail
