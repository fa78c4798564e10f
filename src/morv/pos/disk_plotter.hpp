#pragma once
// Writes plot files (docs/proof-of-space.md, section 7). Deterministic: the
// same (plot id, k, memo) give the same file bytes for any thread count.
// A DiskPlotter is used by one thread at a time; separate plotters are
// independent. A plotter keeps its working memory for its next plot: make
// several plots with one plotter, and destroy it to free that memory.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

namespace morv::pos {
namespace detail {
struct Workspace;
}

// Largest k built in memory; larger plots, and plots whose in-memory need
// exceeds the caller's buffer, are built through partition files.
inline constexpr int kMaxInMemoryK = 26;

// Memory the in-memory builder needs for a plot of size k, in MiB.
std::uint64_t plotter_memory_mib(int k);

class DiskPlotter {
 public:
  // Progress lines go to `log` (standard output by default).
  DiskPlotter();
  explicit DiskPlotter(std::ostream& log);
  DiskPlotter(const DiskPlotter&) = delete;
  DiskPlotter& operator=(const DiskPlotter&) = delete;
  ~DiskPlotter();

  // Writes the plot `final_dir`/`filename` through "`filename`.tmp" in
  // `tmp_dir` and in `final_dir`, ending with the line
  // `Renamed final file from "..." to "..."`. `buffer_mb` bounds the memory
  // (0: in memory without limit up to kMaxInMemoryK, 4096 MiB beyond);
  // `buckets` is the least partition count of the partitioned builder, whose
  // files alternate between `tmp_dir` and `tmp2_dir` (empty: `tmp_dir`);
  // `threads` 0 uses every hardware thread. `stripe_size` and `nobitfield`
  // have no effect. A `compression_level` of 1 to 7 rewrites the finished
  // tables into a compressed plot before it is moved. Throws
  // std::invalid_argument for bad arguments (k out of range, plot id not 32
  // bytes, memo too long, buffer too small, a file name with a directory
  // part, a level outside 0..7) and std::runtime_error for I/O failures; no
  // temporary file is left behind.
  void create_plot_disk(const std::string& tmp_dir, const std::string& tmp2_dir, const std::string& final_dir,
                        const std::string& filename, int k, std::span<const std::uint8_t> memo,
                        std::span<const std::uint8_t> plot_id, std::uint32_t buffer_mb, std::uint32_t buckets,
                        std::uint64_t stripe_size, std::uint32_t threads, bool nobitfield,
                        int compression_level = 0);

 private:
  std::ostream* log_;
  std::unique_ptr<detail::Workspace> work_;
};

}  // namespace morv::pos
