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
#include <future>
#include <iosfwd>
#include <numeric>
#include <span>
#include <string>
#include <type_traits>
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

// The order of every table: (y, meta, left, offset). A function object, so
// that sorts inline it.
struct EntryLess {
  template <typename E>
  bool operator()(const E& a, const E& b) const {
    if (a.y != b.y) return a.y < b.y;
    if (a.meta != b.meta) return a.meta < b.meta;
    if (a.left != b.left) return a.left < b.left;
    return a.offset < b.offset;
  }
};

// Ranges per pool thread in a parallel loop: threads that finish early take
// more, which evens out a busy machine.
inline constexpr unsigned kRangesPerThread = 4;

// Runs fn(part, begin, end) over `parts` contiguous ranges of [0, n).
template <typename Fn>
void parallel_for(WorkerPool& pool, unsigned parts, std::uint64_t n, Fn fn) {
  pool.run(parts, [&](std::size_t p) { fn(static_cast<unsigned>(p), n * p / parts, n * (p + 1) / parts); });
}

// Memory of the large working arrays: a private anonymous mapping aligned
// to 2 MiB and marked for transparent huge pages, so that the first touch of
// it faults in 2 MiB at a time where the kernel allows. The kernel hands out
// zero pages; nothing here writes them. Throws std::bad_alloc.
void* map_large(std::size_t bytes);
void unmap_large(void* memory, std::size_t bytes);

// A growable array of trivially copyable T in such a mapping, kept across
// tables and plots so that its pages are touched once.
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  LargeArray() = default;
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  ~LargeArray() { release(); }

  // Sets the size to n. The contents are unspecified afterwards: growing
  // beyond the capacity maps new memory without copying.
  std::span<T> resize(std::size_t n) {
    if (n > capacity_) {
      release();
      capacity_bytes_ = (n * sizeof(T) + kLargeAlign - 1) / kLargeAlign * kLargeAlign;
      data_ = static_cast<T*>(map_large(capacity_bytes_));
      capacity_ = capacity_bytes_ / sizeof(T);
    }
    size_ = n;
    return span();
  }
  std::span<T> span() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kLargeAlign = std::size_t{2} << 20;
  void release() {
    if (data_ != nullptr) unmap_large(data_, capacity_bytes_);
    data_ = nullptr;
    capacity_ = capacity_bytes_ = size_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0, capacity_bytes_ = 0;
};

// Counters of a bucket sort, kept for reuse. `start` holds the bucket bounds
// of the last sort's output: bucket b is [start[b], start[b + 1]).
struct SortScratch {
  std::vector<std::uint64_t> slot, start;
};

// Moves the entries of `lists` into `out` (of their total size) grouped by
// key(e) in [0, keys), once scratch.slot[l * keys + g] holds the number of
// entries of list l with key g: the second half of a counting sort, on the
// pool's threads, one task per list. Stable: within a key, the entries keep
// their order, list after list. Leaves the group bounds in scratch.start.
template <typename E, typename Key>
void group_counted(std::span<const std::span<const E>> lists, std::uint64_t keys, Key key, std::span<E> out,
                   WorkerPool& pool, SortScratch& scratch) {
  // slot[l * keys + g] becomes where list l's next entry of group g goes.
  std::vector<std::uint64_t>& slot = scratch.slot;
  std::vector<std::uint64_t>& start = scratch.start;
  start.assign(keys + 1, 0);
  std::uint64_t running = 0;
  for (std::uint64_t g = 0; g < keys; ++g) {
    start[g] = running;
    for (std::size_t l = 0; l < lists.size(); ++l) {
      const std::uint64_t count = slot[l * keys + g];
      slot[l * keys + g] = running;
      running += count;
    }
  }
  start[keys] = running;
  pool.run(lists.size(), [&](std::size_t l) {
    std::uint64_t* own = slot.data() + l * keys;
    for (const E& e : lists[l]) out[own[key(e)]++] = e;
  });
}

// The whole counting sort: counts, then group_counted.
template <typename E, typename Key>
void group_by_key(std::span<const std::span<const E>> lists, std::uint64_t keys, Key key, std::span<E> out,
                  WorkerPool& pool, SortScratch& scratch) {
  std::vector<std::uint64_t>& slot = scratch.slot;
  slot.assign(lists.size() * keys, 0);
  pool.run(lists.size(), [&](std::size_t l) {
    std::uint64_t* own = slot.data() + l * keys;
    for (const E& e : lists[l]) ++own[key(e)];
  });
  group_counted(lists, keys, key, out, pool, scratch);
}

// Sorts the entries of one bucket, using `spare` as room for a copy: a
// counting pass by the top bits of the residue leaves groups of about one
// entry, which an insertion sort finishes.
template <typename E>
void sort_bucket(std::span<E> bucket, std::vector<E>& spare) {
  constexpr int kGroupBits = 8;
  constexpr int kShift = kBucketBits - kGroupBits;
  if (bucket.size() < 2) return;
  spare.assign(bucket.begin(), bucket.end());
  std::array<std::uint32_t, (1u << kGroupBits) + 1> end{};
  for (const E& e : spare) ++end[(residue_of(e.y) >> kShift) + 1];
  for (std::size_t g = 1; g < end.size(); ++g) end[g] += end[g - 1];
  // end[g] is group g's start here, and its end once the entries are placed.
  for (const E& e : spare) bucket[end[residue_of(e.y) >> kShift]++] = e;
  std::uint32_t first = 0;
  for (std::size_t g = 0; g + 1 < end.size(); ++g) {
    const std::uint32_t last = end[g];
    if (last - first > 16) {
      std::sort(bucket.begin() + first, bucket.begin() + last, EntryLess{});
    } else {
      for (std::uint32_t i = first + 1; i < last; ++i) {
        const E e = bucket[i];
        std::uint32_t j = i;
        for (; j > first && EntryLess{}(e, bucket[j - 1]); --j) bucket[j] = bucket[j - 1];
        bucket[j] = e;
      }
    }
    first = last;
  }
}

// Sorts the entries of `ranges` into `out` (of their total size), all
// of whose buckets lie in [first_bucket, first_bucket + buckets): a parallel
// counting sort by bucket, then each bucket (about 256 entries,
// cache-resident) sorted on its own. With `counted`, the caller has put the
// ranges' bucket counts in scratch.slot while writing them, as group_counted
// takes them.
template <typename E>
void bucket_sort(std::span<const std::span<const E>> ranges, std::span<E> out, std::uint64_t first_bucket,
                 std::uint64_t buckets, WorkerPool& pool, SortScratch& scratch, bool counted) {
  auto key = [first_bucket](const E& e) { return bucket_of(e.y) - first_bucket; };
  if (counted) {
    group_counted<E>(ranges, buckets, key, out, pool, scratch);
  } else {
    group_by_key<E>(ranges, buckets, key, out, pool, scratch);
  }
  const std::vector<std::uint64_t>& start = scratch.start;
  parallel_for(pool, kRangesPerThread * pool.size(), buckets, [&](unsigned, std::uint64_t b, std::uint64_t e) {
    std::vector<E> spare;
    for (std::uint64_t i = b; i < e; ++i) sort_bucket(out.subspan(start[i], start[i + 1] - start[i]), spare);
  });
}

// Sorts `in` into `out` (of in's size), cut into ranges for the threads.
template <typename E>
void bucket_sort(std::span<const E> in, std::span<E> out, std::uint64_t first_bucket, std::uint64_t buckets,
                 WorkerPool& pool, SortScratch& scratch) {
  const unsigned parts = kRangesPerThread * pool.size();
  std::vector<std::span<const E>> ranges;
  for (unsigned p = 0; p < parts; ++p) {
    const std::uint64_t b = in.size() * p / parts, e = in.size() * (p + 1) / parts;
    ranges.push_back(in.subspan(b, e - b));
  }
  bucket_sort<E>(ranges, out, first_bucket, buckets, pool, scratch, false);
}

// Matches the entries of one bucket against those of the next. Reused across
// buckets by one thread. Whole cache lines, so that matchers side by side in
// an array do not share any.
class alignas(64) BucketMatcher {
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
      occupied_[res / 64] |= std::uint64_t{1} << (res % 64);
    }
    const auto parity = static_cast<std::uint32_t>(bucket_of(left[0].y) & 1);
    const auto& distances = kDistances[parity];
    for (std::uint32_t l = 0; l < left.size(); ++l) {
      const std::uint32_t res = residue_of(left[l].y);
      for (std::uint32_t m = 0; m < kTargetCount; ++m) {
        const std::uint32_t target = (res + distances[m]) & (kBucketWidth - 1);
        // Few residues are taken: the bit map (in the first-level cache)
        // answers most targets without the larger chain heads.
        if ((occupied_[target / 64] >> (target % 64) & 1) == 0) continue;
        for (std::uint32_t r = head_[target]; r != kNone; r = next_[r]) {
          const std::uint64_t offset = (right_pos + r + n - (left_pos + l)) % n;
          if (offset == 0 || offset > kMaxOffset) continue;  // does not fit the pointer field
          emit(l, r, static_cast<std::uint16_t>(offset));
        }
      }
    }
    for (const E& e : right) {
      const std::uint32_t res = residue_of(e.y);
      head_[res] = kNone;
      occupied_[res / 64] = 0;
    }
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static constexpr auto kDistances = [] {
    std::array<std::array<std::uint32_t, kTargetCount>, 2> d{};
    for (std::uint32_t parity = 0; parity < 2; ++parity)
      for (std::uint32_t m = 0; m < kTargetCount; ++m) d[parity][m] = target_distance(parity, m);
    return d;
  }();
  std::vector<std::uint32_t> head_;  // residue -> first right entry with it
  std::vector<std::uint32_t> next_;  // chains right entries of equal residue
  std::array<std::uint64_t, kBucketWidth / 64> occupied_{};  // residues of the right entries
};

// Bits of one packed entry of table `level`.
inline int packed_entry_bits(int level, int k) {
  if (level == 1) return k;
  return (level == kTableCount ? k : 0) + k + 1 + kOffsetBits;
}

// Packs fields like BitWriter into memory sized beforehand, for runs whose
// bits make whole bytes; stores four bytes at a time.
class WholeBytePacker {
 public:
  explicit WholeBytePacker(std::uint8_t* out) : out_(out) {}

  void write(std::uint64_t value, int width) {
    if (width > 32) {
      put(value >> 32 & ((std::uint64_t{1} << (width - 32)) - 1), width - 32);
      width = 32;
    }
    put(value & ((std::uint64_t{1} << width) - 1), width);
  }

  // Stores the remaining bits, a whole number of bytes.
  void finish() {
    while (pending_ >= 8) {
      pending_ -= 8;
      *out_++ = static_cast<std::uint8_t>(acc_ >> pending_);
    }
  }

 private:
  // Fewer than 32 bits are pending before, so that acc_ holds them all after.
  void put(std::uint64_t value, int width) {
    acc_ = acc_ << width | value;
    pending_ += width;
    if (pending_ >= 32) {
      pending_ -= 32;
      const auto word = static_cast<std::uint32_t>(acc_ >> pending_);
      out_[0] = static_cast<std::uint8_t>(word >> 24);
      out_[1] = static_cast<std::uint8_t>(word >> 16);
      out_[2] = static_cast<std::uint8_t>(word >> 8);
      out_[3] = static_cast<std::uint8_t>(word);
      out_ += 4;
    }
  }

  std::uint8_t* out_;
  std::uint64_t acc_ = 0;  // the low pending_ bits are pending
  int pending_ = 0;
};

// Appends the packed form of sorted entries of table `level` to a writer
// (a BitWriter or a WholeBytePacker).
template <typename E, typename Writer>
void pack_entries(Writer& w, std::span<const E> entries, int level, int k) {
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
// of an unfinished byte between calls. The bulk of each add() is written on
// a thread of its own while the caller goes on (the next add() or finish()
// waits for it), so that the file's writes overlap building the next
// entries. Call finish() before touching the stream again.
class TableOutput {
 public:
  TableOutput(std::ofstream& out, std::filesystem::path path) : out_(out), path_(std::move(path)) {}
  TableOutput(const TableOutput&) = delete;
  TableOutput& operator=(const TableOutput&) = delete;
  ~TableOutput() {
    if (writing_.valid()) writing_.wait();
  }

  // Packs on the pool's threads: entries whose first bit starts a byte cut
  // the run into ranges that pack on their own; the few entries before the
  // first cut and after the last go through the writer that holds the
  // unfinished byte.
  template <typename E>
  void add(std::span<const E> entries, int level, int k, WorkerPool& pool) {
    const std::uint64_t width = static_cast<std::uint64_t>(packed_entry_bits(level, k));
    const std::uint64_t n = entries.size();
    const auto pending = static_cast<std::uint64_t>(writer_.pending_bits());
    std::uint64_t head = 0;  // the first entry that starts a byte
    while (head < n && head < 8 && (pending + head * width) % 8 != 0) ++head;
    if (head >= 8) head = n;  // no entry starts a byte: all through the writer
    const std::uint64_t step = 8 / std::gcd(width, std::uint64_t{8});  // entries between byte starts
    const std::uint64_t tail = head + (n - head) / step * step;
    pack_entries(writer_, entries.first(head), level, k);
    // The previous bulk is written: the stream and packed_ are free.
    wait();
    drain();
    const unsigned parts = kRangesPerThread * pool.size();
    const std::uint64_t steps = (tail - head) / step;
    const std::span<std::uint8_t> packed = packed_.resize((tail - head) * width / 8);
    pool.run(parts, [&](std::size_t p) {
      const std::uint64_t b = head + steps * p / parts * step, e = head + steps * (p + 1) / parts * step;
      WholeBytePacker w(packed.data() + (b - head) * width / 8);
      pack_entries(w, entries.subspan(b, e - b), level, k);
      w.finish();
    });
    writing_ = std::async(std::launch::async, [this, packed] { write(packed); });
    // Whole bytes of the rest wait in bytes_ for the next write.
    pack_entries(writer_, entries.subspan(tail), level, k);
  }
  void end_table() { writer_.flush(); }

  // Writes all that is pending; rethrows a failed write.
  void finish() {
    wait();
    drain();
  }

 private:
  void wait() {
    if (writing_.valid()) writing_.get();
  }
  void drain() {
    write(bytes_);
    bytes_.clear();
  }
  void write(std::span<const std::uint8_t> bytes);

  std::ofstream& out_;
  std::filesystem::path path_;
  std::vector<std::uint8_t> bytes_;
  BitWriter writer_{bytes_};
  LargeArray<std::uint8_t> packed_;  // the ranges packed on the threads, kept for the next call
  std::future<void> writing_;       // the write of packed_
};

using TableCounts = std::array<std::uint64_t, kTableCount>;

// Seconds since a start time, for progress lines.
double seconds_since(std::chrono::steady_clock::time_point start);

// Throws when a table's entry count is zero or beyond the pointer width.
void check_table_count(std::uint64_t count, int level, int k);

// Working memory of the in-memory builder; a DiskPlotter keeps it for its
// next plot.
struct Workspace {
  LargeArray<SmallEntry> table, scratch;      // the sorted table; the next one before its sort
  SortScratch sort;
  std::vector<std::vector<SmallEntry>> spill;  // entries beyond a range's room in scratch
};

// Builds the tables in memory (k <= kMaxInMemoryK).
TableCounts plot_in_memory(const PlotId& plot_id, int k, WorkerPool& pool, TableOutput& out, std::ostream& log,
                           Workspace& work);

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
