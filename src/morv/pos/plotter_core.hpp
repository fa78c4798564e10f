#pragma once
// Building blocks of the plotters (internal to this library): working
// entries, their order, parallel loops and sorts, bucket matching and table
// packing (docs/proof-of-space.md, sections 3 and 7).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "morv/pos/bits.hpp"
#include "morv/pos/construction.hpp"
#include "morv/pos/worker_pool.hpp"

namespace morv::pos::detail {

// One node of the table being built with its pointer into the previous
// table; for table 1, `left` holds x and `offset` is 0.
template <typename Position>
struct BasicEntry {
  std::uint64_t y;
  Meta meta;
  Position left;
  std::uint16_t offset;
};
using SmallEntry = BasicEntry<std::uint32_t>;  // positions below 2^32: k <= 30
using WideEntry = BasicEntry<std::uint64_t>;
static_assert(sizeof(SmallEntry) == 32);

// The order of every table: (y, meta, left, offset).
template <typename E>
bool entry_less(const E& a, const E& b) {
  if (a.y != b.y) return a.y < b.y;
  if (a.meta != b.meta) return a.meta < b.meta;
  if (a.left != b.left) return a.left < b.left;
  return a.offset < b.offset;
}

// Ranges per pool thread in a parallel loop: threads that finish early take
// more, which evens out a busy machine.
inline constexpr unsigned kRangesPerThread = 4;

// Runs fn(part, begin, end) over `parts` contiguous ranges of [0, n).
template <typename Fn>
void parallel_for(WorkerPool& pool, unsigned parts, std::uint64_t n, Fn fn) {
  pool.run(parts, [&](std::size_t p) { fn(static_cast<unsigned>(p), n * p / parts, n * (p + 1) / parts); });
}

// Sorts entries whose buckets lie in [first_bucket, first_bucket + buckets):
// a parallel counting sort by bucket, then each bucket (about 256 entries,
// cache-resident) sorted on its own. Needs a second array of v's size.
template <typename E>
void bucket_sort(std::vector<E>& v, std::uint64_t first_bucket, std::uint64_t buckets, WorkerPool& pool) {
  const unsigned parts = kRangesPerThread * pool.size();
  const std::uint64_t n = v.size();
  // slot[p * buckets + b]: where range p's next entry of bucket b goes.
  std::vector<std::uint64_t> slot(std::size_t{parts} * buckets, 0);
  parallel_for(pool, parts, n, [&](unsigned p, std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t i = b; i < e; ++i) ++slot[p * buckets + (bucket_of(v[i].y) - first_bucket)];
  });
  std::vector<std::uint64_t> start(buckets + 1, 0);
  std::uint64_t running = 0;
  for (std::uint64_t b = 0; b < buckets; ++b) {
    start[b] = running;
    for (unsigned p = 0; p < parts; ++p) {
      const std::uint64_t count = slot[p * buckets + b];
      slot[p * buckets + b] = running;
      running += count;
    }
  }
  start[buckets] = running;
  std::vector<E> sorted(n);
  parallel_for(pool, parts, n, [&](unsigned p, std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t i = b; i < e; ++i) sorted[slot[p * buckets + (bucket_of(v[i].y) - first_bucket)]++] = v[i];
  });
  std::vector<E>().swap(v);
  parallel_for(pool, parts, buckets, [&](unsigned, std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t i = b; i < e; ++i) std::sort(sorted.begin() + start[i], sorted.begin() + start[i + 1], entry_less<E>);
  });
  v = std::move(sorted);
}

// Matches the entries of one bucket against those of the next. Reused across
// buckets by one thread.
class BucketMatcher {
 public:
  BucketMatcher() : head_(kBucketWidth, kNone) {}

  // For every left entry in `left` (bucket b, global positions from
  // `left_pos`) and right entry in `right` (bucket b+1 mod the bucket count,
  // positions from `right_pos`) that match, calls emit(l, r, offset) with
  // indexes into the spans, when the right position fits the pointer field.
  // `n` is the table's entry count.
  template <typename E, typename Emit>
  void match(std::span<const E> left, std::uint64_t left_pos, std::span<const E> right, std::uint64_t right_pos,
             std::uint64_t n, Emit emit) {
    if (left.empty() || right.empty()) return;
    next_.resize(right.size());
    for (std::uint32_t r = 0; r < right.size(); ++r) {
      const std::uint32_t res = residue_of(right[r].y);
      next_[r] = head_[res];
      head_[res] = r;
    }
    const auto parity = static_cast<std::uint32_t>(bucket_of(left[0].y) & 1);
    for (std::uint32_t l = 0; l < left.size(); ++l) {
      const std::uint32_t res = residue_of(left[l].y);
      for (std::uint32_t m = 0; m < kTargetCount; ++m) {
        const std::uint32_t target = (res + target_distance(parity, m)) & (kBucketWidth - 1);
        for (std::uint32_t r = head_[target]; r != kNone; r = next_[r]) {
          const std::uint64_t offset = (right_pos + r + n - (left_pos + l)) % n;
          if (offset == 0 || offset > kMaxOffset) continue;  // does not fit the pointer field
          emit(l, r, static_cast<std::uint16_t>(offset));
        }
      }
    }
    for (const E& e : right) head_[residue_of(e.y)] = kNone;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> head_;  // residue -> first right entry with it
  std::vector<std::uint32_t> next_;  // chains right entries of equal residue
};

// Appends the packed form of sorted entries of table `level` to a writer.
template <typename E>
void pack_entries(BitWriter& w, std::span<const E> entries, int level, int k) {
  for (const E& e : entries) {
    if (level == 1) {
      w.write(e.left, k);
      continue;
    }
    if (level == kTableCount) w.write(e.y >> kExtraBits, k);
    w.write(e.left, k + 1);
    w.write(e.offset, kOffsetBits);
  }
}

// Streams packed tables into the plot file; the writer keeps only the bits
// of an unfinished byte between calls.
class TableOutput {
 public:
  TableOutput(std::ofstream& out, std::filesystem::path path) : out_(out), path_(std::move(path)) {}

  template <typename E>
  void add(std::span<const E> entries, int level, int k) {
    pack_entries(writer_, entries, level, k);
    drain();
  }
  void end_table() {
    writer_.flush();
    drain();
  }

 private:
  void drain();

  std::ofstream& out_;
  std::filesystem::path path_;
  std::vector<std::uint8_t> bytes_;
  BitWriter writer_{bytes_};
};

using TableCounts = std::array<std::uint64_t, kTableCount>;

// Seconds since a start time, for progress lines.
double seconds_since(std::chrono::steady_clock::time_point start);

// Throws when a table's entry count is zero or beyond the pointer width.
void check_table_count(std::uint64_t count, int level, int k);

// Builds the tables in memory (k <= kMaxInMemoryK).
TableCounts plot_in_memory(const PlotId& plot_id, int k, WorkerPool& pool, TableOutput& out, std::ostream& log);

// Builds the tables with about `memory_mib` of memory, keeping each table in
// `partitions` (a power of two) temporary files under the two directories.
struct ExternalPlan {
  std::filesystem::path tmp_dir, tmp2_dir;
  std::string stem;  // prefix of the temporary file names
  unsigned partitions;
};
TableCounts plot_external(const PlotId& plot_id, int k, WorkerPool& pool, const ExternalPlan& plan,
                          TableOutput& out, std::ostream& log);

// Memory of the external plotter with this many partitions, in MiB.
std::uint64_t external_memory_mib(int k, unsigned partitions);

}  // namespace morv::pos::detail
