#include "morv/pos/disk_plotter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "morv/pos/bits.hpp"
#include "morv/pos/construction.hpp"
#include "morv/pos/plot_format.hpp"
#include "morv/util/hex.hpp"

namespace morv::pos {
namespace {

namespace fs = std::filesystem;

// One node of the table being built, with its pointer into the previous
// table (for table 1, `left` holds x).
struct Entry {
  std::uint64_t y;
  Meta meta;
  std::uint32_t left;
  std::uint16_t offset;
};
static_assert(sizeof(Entry) == 32);

bool entry_less(const Entry& a, const Entry& b) {
  if (a.y != b.y) return a.y < b.y;
  if (a.meta != b.meta) return a.meta < b.meta;
  if (a.left != b.left) return a.left < b.left;
  return a.offset < b.offset;
}

// Runs fn(part, begin, end) over `parts` contiguous ranges of [0, n).
template <typename Fn>
void parallel_for(unsigned parts, std::uint64_t n, Fn fn) {
  std::vector<std::thread> workers;
  for (unsigned p = 0; p < parts; ++p) {
    const std::uint64_t begin = n * p / parts, end = n * (p + 1) / parts;
    workers.emplace_back([&fn, p, begin, end] { fn(p, begin, end); });
  }
  for (auto& w : workers) w.join();
}

// Sorts in `parts` slices on threads, then merges the slices pairwise.
void parallel_sort(std::vector<Entry>& v, unsigned parts) {
  std::vector<std::uint64_t> bounds;
  for (unsigned p = 0; p <= parts; ++p) bounds.push_back(v.size() * p / parts);
  parallel_for(parts, parts, [&](unsigned, std::uint64_t b, std::uint64_t e) {
    for (auto p = b; p < e; ++p) std::sort(v.begin() + bounds[p], v.begin() + bounds[p + 1], entry_less);
  });
  for (std::size_t width = 1; width < parts; width *= 2) {
    std::vector<std::thread> workers;
    for (std::size_t p = 0; p + width < parts; p += 2 * width) {
      const auto first = bounds[p], middle = bounds[p + width], last = bounds[std::min<std::size_t>(p + 2 * width, parts)];
      workers.emplace_back([&v, first, middle, last] {
        std::inplace_merge(v.begin() + first, v.begin() + middle, v.begin() + last, entry_less);
      });
    }
    for (auto& w : workers) w.join();
  }
}

// Finds the matches of left entries in buckets [first, last) with the next
// bucket (wrapping) and either counts them or, when `out` is set, hashes
// them into out[0..). Returns the number of matches.
class Matcher {
 public:
  Matcher(const std::vector<Entry>& table, const std::vector<std::uint64_t>& bucket_start)
      : table_(table), bucket_start_(bucket_start), head_(kBucketWidth, kNone) {}

  std::uint64_t run(std::uint64_t first, std::uint64_t last, int level, int k, Entry* out) {
    const std::uint64_t buckets = bucket_start_.size() - 1;
    const std::uint64_t n = table_.size();
    std::uint64_t found = 0;
    for (std::uint64_t b = first; b < last; ++b) {
      const std::uint64_t r_begin = bucket_start_[(b + 1) % buckets], r_end = bucket_start_[(b + 1) % buckets + 1];
      next_.resize(r_end - r_begin);
      for (std::uint64_t r = r_begin; r < r_end; ++r) {
        const std::uint32_t res = residue_of(table_[r].y);
        next_[r - r_begin] = head_[res];
        head_[res] = static_cast<std::uint32_t>(r - r_begin);
      }
      const auto parity = static_cast<std::uint32_t>(b & 1);
      for (std::uint64_t l = bucket_start_[b]; l < bucket_start_[b + 1]; ++l) {
        const std::uint32_t res = residue_of(table_[l].y);
        for (std::uint32_t m = 0; m < kTargetCount; ++m) {
          const std::uint32_t target = (res + target_distance(parity, m)) & (kBucketWidth - 1);
          for (std::uint32_t i = head_[target]; i != kNone; i = next_[i]) {
            const std::uint64_t r = r_begin + i;
            const std::uint64_t offset = (r + n - l) % n;
            if (offset == 0 || offset > kMaxOffset) continue;  // does not fit the pointer field
            if (out != nullptr) {
              const Node node = fx(level, k, table_[l].meta, table_[r].meta);
              out[found] = Entry{node.y, node.meta, static_cast<std::uint32_t>(l), static_cast<std::uint16_t>(offset)};
            }
            ++found;
          }
        }
      }
      for (std::uint64_t r = r_begin; r < r_end; ++r) head_[residue_of(table_[r].y)] = kNone;
    }
    return found;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  const std::vector<Entry>& table_;
  const std::vector<std::uint64_t>& bucket_start_;
  std::vector<std::uint32_t> head_;  // residue -> first entry of the right bucket with it
  std::vector<std::uint32_t> next_;  // chains entries of the right bucket with equal residues
};

// Builds the table of `level` from the previous one, which it consumes so
// that the previous table is gone before the sort needs its merge buffer.
std::vector<Entry> next_table(std::vector<Entry> table, int level, int k, unsigned threads) {
  const std::uint64_t buckets = bucket_count(k);
  std::vector<std::uint64_t> bucket_start(buckets + 1, 0);
  for (const Entry& e : table) ++bucket_start[bucket_of(e.y) + 1];
  for (std::uint64_t b = 0; b < buckets; ++b) bucket_start[b + 1] += bucket_start[b];

  std::vector<std::uint64_t> found(threads, 0);
  parallel_for(threads, buckets, [&](unsigned p, std::uint64_t b, std::uint64_t e) {
    found[p] = Matcher(table, bucket_start).run(b, e, level, k, nullptr);
  });
  std::uint64_t total = 0;
  for (auto f : found) total += f;
  const std::uint64_t max_count = (std::uint64_t{1} << (k + 1)) - 1;
  if (total == 0 || total > max_count)
    throw std::runtime_error(fmt::format("table {} has {} entries, outside what the format holds", level, total));
  std::vector<Entry> out(total);
  parallel_for(threads, buckets, [&](unsigned p, std::uint64_t b, std::uint64_t e) {
    std::uint64_t start = 0;
    for (unsigned q = 0; q < p; ++q) start += found[q];
    Matcher(table, bucket_start).run(b, e, level, k, out.data() + start);
  });
  std::vector<Entry>().swap(table);
  parallel_sort(out, threads);
  return out;
}

std::vector<std::uint8_t> pack_table(const std::vector<Entry>& table, int level, int k) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve((table.size() * static_cast<std::uint64_t>(entry_bits(k, level)) + 7) / 8);
  BitWriter w(bytes);
  for (const Entry& e : table) {
    if (level == 1) {
      w.write(e.left, k);
      continue;
    }
    if (level == kTableCount) w.write(e.y >> kExtraBits, k);
    w.write(e.left, k + 1);
    w.write(e.offset, kOffsetBits);
  }
  w.flush();
  return bytes;
}

void write_all(std::ofstream& out, const std::vector<std::uint8_t>& bytes, const fs::path& path) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot sync " + path.string() + ": " + std::strerror(errno));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::uint64_t plotter_memory_mib(int k) {
  // Two levels of 32-byte working entries (or one level and the sort's merge
  // buffer) and the packed table come to about 70 bytes an entry; allocator
  // slack brings the measured peak resident size (bench/pos) to about 90.
  const std::uint64_t per_entry = 96;
  return ((per_entry << k) + (1u << 20) - 1) >> 20;
}

DiskPlotter::DiskPlotter() : log_(&std::cout) {}
DiskPlotter::DiskPlotter(std::ostream& log) : log_(&log) {}

void DiskPlotter::create_plot_disk(const std::string& tmp_dir, const std::string& /*tmp2_dir*/,
                                   const std::string& final_dir, const std::string& filename, int k,
                                   std::span<const std::uint8_t> memo, std::span<const std::uint8_t> plot_id,
                                   std::uint32_t buffer_mb, std::uint32_t /*buckets*/, std::uint64_t /*stripe_size*/,
                                   std::uint32_t threads, bool /*nobitfield*/) {
  if (k < kMinK || k > kMaxInMemoryK)
    throw std::invalid_argument(fmt::format("plot size k={} is outside {}..{}", k, kMinK, kMaxInMemoryK));
  if (plot_id.size() != 32) throw std::invalid_argument("plot id must be 32 bytes");
  if (memo.size() > kMaxMemoBytes) throw std::invalid_argument("memo is too long");
  // A name with a directory part would put the plot outside final_dir.
  const fs::path name(filename);
  if (filename.empty() || name.has_parent_path() || name == "." || name == "..")
    throw std::invalid_argument("plot file name must be a plain file name: " + filename);
  if (buffer_mb != 0 && plotter_memory_mib(k) > buffer_mb)
    throw std::invalid_argument(
        fmt::format("k={} needs a buffer of {} MiB; {} MiB given", k, plotter_memory_mib(k), buffer_mb));
  const unsigned workers = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());

  PlotHeader header;
  header.k = k;
  std::copy(plot_id.begin(), plot_id.end(), header.plot_id.begin());
  header.memo.assign(memo.begin(), memo.end());

  const fs::path tmp_file = fs::path(tmp_dir) / (filename + ".tmp");
  const fs::path final_tmp = fs::path(final_dir) / (filename + ".tmp");
  const fs::path final_file = fs::path(final_dir) / filename;
  std::ostream& log = *log_;
  log << "Plotting k=" << k << " plot id " << to_hex(plot_id) << " into " << tmp_file.string() << " with "
      << workers << " threads" << std::endl;
  const auto start = std::chrono::steady_clock::now();

  try {
    {
      std::ofstream out(tmp_file, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot create " + tmp_file.string());
      out.seekp(static_cast<std::streamoff>(header.header_bytes()));

      log << "Computing table 1" << std::endl;
      auto table_start = std::chrono::steady_clock::now();
      std::vector<Entry> table(std::size_t{1} << k);
      parallel_for(workers, table.size(), [&](unsigned, std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t x = b; x < e; ++x) {
          const Node n = f1(header.plot_id, k, x);
          table[x] = Entry{n.y, n.meta, static_cast<std::uint32_t>(x), 0};
        }
      });
      parallel_sort(table, workers);
      header.counts[0] = table.size();
      write_all(out, pack_table(table, 1, k), tmp_file);
      log << fmt::format("Table 1: {} entries in {:.2f} s", table.size(), seconds_since(table_start)) << std::endl;

      for (int level = 2; level <= kTableCount; ++level) {
        log << "Computing table " << level << std::endl;
        table_start = std::chrono::steady_clock::now();
        table = next_table(std::move(table), level, k, workers);
        header.counts[level - 1] = table.size();
        write_all(out, pack_table(table, level, k), tmp_file);
        log << fmt::format("Table {}: {} entries in {:.2f} s", level, table.size(), seconds_since(table_start))
            << std::endl;
      }
      out.seekp(0);
      write_all(out, header.encode(), tmp_file);
      out.close();
      if (!out) throw std::runtime_error("cannot write " + tmp_file.string());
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
    fs::remove(final_tmp, ignored);
    throw;
  }
  log << fmt::format("Total time {:.2f} s", seconds_since(start)) << std::endl;
  log << "Renamed final file from \"" << final_tmp.string() << "\" to \"" << final_file.string() << "\""
      << std::endl;
}

}  // namespace morv::pos
