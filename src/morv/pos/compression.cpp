/*
 * Drops the low bits of x values from a finished plot and finds them again by brute-force hashing.
 * compress_plot replaces each table 2 entry by the high bits of its two x values and leaves table
 * 1 out. recover_pair tries all low bits for such a pair, and join combines two candidate lists
 * into the next level, keeping only the pairs that match. Worker pools circulate between a shared
 * queue and leases: acquire_decompresser takes one out and the lease's destructor puts it back.
 */
#include "morv/pos/compression.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>

#include "morv/pos/bits.hpp"
#include "morv/pos/disk_prover.hpp"
#include "morv/pos/plot_format.hpp"
#include "morv/pos/plotter_core.hpp"

namespace morv::pos {
namespace detail {

// Costs 2 * 2^dropped f1 hashes and 4^dropped match tests, so each further dropped bit doubles the
// hashing and quadruples the tests.
std::vector<Subtree> recover_pair(const PlotId& plot_id, int k, int compression_level, std::uint64_t high_left,
                                  std::uint64_t high_right) {
  const int dropped = dropped_x_bits(compression_level);
  const std::uint64_t n = std::uint64_t{1} << dropped;
  std::vector<Node> left(n), right(n);
  for (std::uint64_t low = 0; low < n; ++low) {
    left[low] = f1(plot_id, k, (high_left << dropped) | low);
    right[low] = f1(plot_id, k, (high_right << dropped) | low);
  }
  std::vector<Subtree> found;
  for (std::uint64_t l = 0; l < n; ++l) {
    for (std::uint64_t r = 0; r < n; ++r) {
      if (!matches(k, left[l].y, right[r].y)) continue;
      // Tested before the push, so 64 candidates are still accepted and the 65th throws.
      if (found.size() == kMaxCandidates) throw NoProofError();
      found.push_back(Subtree{fx(2, k, left[l].meta, right[r].meta),
                              {(high_left << dropped) | l, (high_right << dropped) | r}});
    }
  }
  return found;
}

// An empty list on either side gives an empty result, not an error. Left leaves go before right
// ones, which keeps the x values in tree order.
std::vector<Subtree> join(int level, int k, const std::vector<Subtree>& left, const std::vector<Subtree>& right) {
  std::vector<Subtree> found;
  for (const Subtree& l : left) {
    for (const Subtree& r : right) {
      if (!matches(k, l.node.y, r.node.y)) continue;
      if (found.size() == kMaxCandidates) throw NoProofError();
      Subtree joined{fx(level, k, l.node.meta, r.node.meta), l.leaves};
      joined.leaves.insert(joined.leaves.end(), r.leaves.begin(), r.leaves.end());
      found.push_back(std::move(joined));
    }
  }
  return found;
}

// ---- Decompresser contexts ----

struct DecompresserLease::Queue {
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<std::unique_ptr<WorkerPool>> free;

  Queue(std::uint32_t contexts, std::uint32_t threads_each) {
    for (std::uint32_t i = 0; i < contexts; ++i) free.push_back(std::make_unique<WorkerPool>(threads_each));
  }
};

namespace {

std::mutex current_mutex;
std::shared_ptr<DecompresserLease::Queue> current_queue;  // guarded by current_mutex

}  // namespace

DecompresserLease::DecompresserLease(std::shared_ptr<Queue> queue, std::unique_ptr<WorkerPool> pool)
    : queue_(std::move(queue)), pool_(std::move(pool)) {}

// Each lease shares ownership of its queue, so a pool returns to the queue it came from even after
// a later set-up has replaced current_queue.
DecompresserLease::~DecompresserLease() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->free.push_back(std::move(pool_));
  }
  queue_->freed.notify_one();
}

DecompresserLease acquire_decompresser() {
  std::shared_ptr<DecompresserLease::Queue> queue;
  {
    // Held only to copy the pointer: waiting for a pool under current_mutex would block every
    // other caller and any new set-up.
    std::lock_guard lock(current_mutex);
    if (!current_queue) current_queue = std::make_shared<DecompresserLease::Queue>(1, 1);
    queue = current_queue;
  }
  std::unique_lock lock(queue->mutex);
  queue->freed.wait(lock, [&] { return !queue->free.empty(); });
  std::unique_ptr<WorkerPool> pool = std::move(queue->free.back());
  queue->free.pop_back();
  lock.unlock();
  return DecompresserLease(std::move(queue), std::move(pool));
}

// ---- Writing compressed plots ----

namespace {

// A whole file mapped read-only.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    // An empty file is refused here because mmap fails for a length of zero.
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
      ::close(fd);
      throw std::runtime_error("cannot read " + path.string());
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // The mapping stays valid after the descriptor is closed, so only the mapping needs releasing
    // later.
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) throw std::runtime_error("cannot map " + path.string() + ": " + std::strerror(errno));
    data_ = static_cast<const std::uint8_t*>(map);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { ::munmap(const_cast<std::uint8_t*>(data_), size_); }

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

// Empties `bytes` after writing it. A BitWriter on the same vector can carry on, since its
// unfinished byte is kept in the writer and not in the vector.
void write_bytes(std::ofstream& out, std::vector<std::uint8_t>& bytes, const std::filesystem::path& path) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  bytes.clear();
}

}  // namespace

// Throws if `from` is already compressed or its size differs from what its header implies. A
// failure later on can leave a partial `to` behind, which DiskPlotter::create_plot_disk removes.
void compress_plot(const std::filesystem::path& from, const std::filesystem::path& to, int level,
                   std::ostream& log) {
  const auto start = std::chrono::steady_clock::now();
  log << "Compressing tables 1 and 2 to level " << level << std::endl;
  const MappedFile file(from);
  const auto bytes = file.bytes();
  std::size_t used = 0;
  const PlotHeader plain = PlotHeader::parse(bytes, used);
  if (plain.compression_level != 0 || plain.file_bytes() != bytes.size())
    throw std::runtime_error("not a complete uncompressed plot: " + from.string());
  PlotHeader packed = plain;
  packed.compression_level = level;

  const int k = plain.k;
  const int dropped = dropped_x_bits(level);
  const auto table1 = bytes.subspan(plain.table_offset(1), plain.table_length(1));
  const auto table2 = bytes.subspan(plain.table_offset(2), plain.table_length(2));
  const std::uint64_t count1 = plain.counts[0];
  const int width2 = entry_bits(k, 2);

  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + to.string());
  // The buffer starts with the new header, so the header goes out with the first chunk and the
  // packed bits begin on a byte boundary.
  std::vector<std::uint8_t> buffer = packed.encode();
  BitWriter writer(buffer);
  // Entries keep their order and number, so the positions by which table 3 refers to table 2 still
  // hold.
  for (std::uint64_t i = 0; i < plain.counts[1]; ++i) {
    const std::uint64_t bit = i * static_cast<std::uint64_t>(width2);
    const std::uint64_t left = read_bits(table2, bit, k + 1);
    // The offset wraps past the end of table 1: with 1000 entries, left 998 and offset 5 give
    // position 3.
    const std::uint64_t right = (left + read_bits(table2, bit + k + 1, kOffsetBits)) % count1;
    // With 3 dropped bits, x = 42 is stored as 5, and recover_pair later tries 40 to 47. Left is
    // written before right, the order recover_pair expects.
    writer.write(read_bits(table1, left * k, k) >> dropped, k - dropped);
    writer.write(read_bits(table1, right * k, k) >> dropped, k - dropped);
    if (buffer.size() >= kWriteChunk) write_bytes(out, buffer, to);
  }
  // Pads the last pair to a whole byte, because table 3 is appended as whole bytes.
  writer.flush();
  write_bytes(out, buffer, to);
  // Tables 3 to 7 are unchanged.
  const auto rest = bytes.subspan(plain.table_offset(3));
  out.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
  // Closing flushes what the stream still buffers, so the check must follow it to catch a late
  // write error.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + to.string());
  log << fmt::format("Compressed {} bytes to {} bytes in {:.2f} s", bytes.size(), packed.file_bytes(),
                     seconds_since(start))
      << std::endl;
}

}  // namespace detail

// Zero counts are raised to one. Threads are divided rounding down: 16 threads over 3 contexts
// give 5 each, and 2 threads over 4 contexts give 1 each.
bool decompresser_context_queue_init(std::uint32_t context_count, std::uint32_t thread_count,
                                     bool /*disable_cpu_affinity*/, std::uint32_t /*max_compression_level*/,
                                     bool /*use_gpu*/, std::uint32_t /*gpu_index*/, bool /*enforce_gpu_index*/) {
  const std::uint32_t contexts = std::max<std::uint32_t>(1, context_count);
  const std::uint32_t threads_each = std::max<std::uint32_t>(1, thread_count / contexts);
  // Built before taking the lock, so that starting the pools does not hold up
  // acquire_decompresser, and a failure here leaves the previous queue in place.
  auto queue = std::make_shared<detail::DecompresserLease::Queue>(contexts, threads_each);
  std::lock_guard lock(detail::current_mutex);
  detail::current_queue = std::move(queue);
  return false;  // no GPU decompression
}

}  // namespace morv::pos
