#pragma once
// Compressed plots (internal to this library; docs/proof-of-space.md,
// section 6): recovering the x values a compressed plot leaves out, the
// decompresser contexts that bound how many such searches run at once, and
// the rewrite of a finished plot into compressed form.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <vector>

#include "morv/pos/construction.hpp"
#include "morv/pos/worker_pool.hpp"

namespace morv::pos::detail {

// A subtree whose leaves were recovered by search: its node and its leaves
// (x values) in tree order.
struct Subtree {
  Node node;
  std::vector<std::uint64_t> leaves;
};

// More candidates than this for one subtree: the plot is damaged.
inline constexpr std::size_t kMaxCandidates = 64;

// Every level-2 subtree whose two x values have the stored high bits and
// match: normally exactly one.
std::vector<Subtree> recover_pair(const PlotId& plot_id, int k, int compression_level, std::uint64_t high_left,
                                  std::uint64_t high_right);

// Every level-`level` subtree made of a left and a right candidate that match.
std::vector<Subtree> join(int level, int k, const std::vector<Subtree>& left, const std::vector<Subtree>& right);

// Exclusive use of one decompresser context (its worker threads) for the
// lease's lifetime.
class DecompresserLease {
 public:
  struct Queue;
  DecompresserLease(std::shared_ptr<Queue> queue, std::unique_ptr<WorkerPool> pool);
  DecompresserLease(const DecompresserLease&) = delete;
  DecompresserLease& operator=(const DecompresserLease&) = delete;
  ~DecompresserLease();
  WorkerPool& pool() { return *pool_; }

 private:
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<WorkerPool> pool_;
};

// Waits for a free context of the queue the last set-up made (one context
// of one thread before any set-up).
DecompresserLease acquire_decompresser();

// Writes the compressed form at `level` (1..7) of the uncompressed plot
// `from` to `to`.
void compress_plot(const std::filesystem::path& from, const std::filesystem::path& to, int level,
                   std::ostream& log);

}  // namespace morv::pos::detail
