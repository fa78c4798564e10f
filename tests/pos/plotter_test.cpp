/*
 * Checks that plotting is deterministic: the same k, memo and plot id must give the same bytes
 * whatever the thread count, buffer size, bucket count or earlier use of the plotter. The shared
 * test plot is the reference; one test pins it to frozen table counts and a file hash, and others
 * plot again and compare their files with it. Further tests look at table sizes, the log, the file
 * size and the files left behind after success, refusal or failure. Tests that plot use their own
 * subdirectories of the shared plot's directory, so their files do not mix with the reference.
 */
#include "morv/pos/disk_plotter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "morv/pos/disk_prover.hpp"
#include "morv/util/hex.hpp"
#include "test_plot.hpp"

namespace morv::pos {
namespace {

namespace fs = std::filesystem;
using testing::kTestK;
using testing::test_plot;

// A missing file reads as empty, so a plot that was never written shows up as a mismatch.
Bytes file_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The order of directory entries is unspecified, so results are compared only with an empty list
// or a single name.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(Plotter, KnownAnswerFile) {
  // Frozen in docs/proof-of-space.md, section 9.
  const DiskProver prover(test_plot().path.string());
  // counts[t - 1] belongs to table t. The first is 2^18 = 262144, a full table 1 for k = 18.
  const std::array<std::uint64_t, kTableCount> counts{262144, 260991, 259998, 258421, 255063, 247893, 235227};
  EXPECT_EQ(prover.header().counts, counts);
  // The hash covers the whole file, header and memo included, so it also catches changes that
  // leave the counts alone.
  EXPECT_EQ(to_hex(sha256(file_bytes(test_plot().path))),
            "4f0c0a61d4ff377139ed66ef925a491dd168e0a925e40f63bb0d05db6359410f");
}

TEST(Plotter, TablesFollowTheSquaringLawAroundTwoToTheK) {
  // Each entry finds one partner on average, so a table's relative size is
  // the square of the previous one's: small deviations of table 2 grow
  // through the levels, while a wrong matching rule breaks the law at once.
  const auto counts = DiskProver(test_plot().path.string()).header().counts;
  const double full = std::ldexp(1.0, kTestK);
  EXPECT_EQ(counts[0], std::uint64_t{1} << kTestK);
  // For the frozen counts this is 260991 / 262144, about 0.9956.
  EXPECT_NEAR(counts[1] / full, 1.0, 0.02);
  for (int t = 2; t < kTableCount; ++t) {
    // The index is zero-based, so t = 2 is table 3: 0.9956 squared is about 0.991, and 259998 /
    // 262144 is about 0.992. By table 7 the square of 0.9456 gives 0.894 against a measured 0.897,
    // still within 0.01.
    const double expected = std::pow(counts[t - 1] / full, 2);
    EXPECT_NEAR(counts[t] / full, expected, 0.01) << "table " << t + 1;
  }
}

TEST(Plotter, SameInputsGiveTheSameFileWhateverTheThreads) {
  const auto& plot = test_plot();
  const fs::path dir = plot.dir / "threads";
  fs::create_directories(dir);
  for (std::uint32_t threads : {1u, 3u, 4u}) {
    std::ostringstream log;
    DiskPlotter(log).create_plot_disk(dir.string(), dir.string(), dir.string(), "again.plot", kTestK, plot.memo,
                                      plot.plot_id, 0, 0, 0, threads, false);
    EXPECT_TRUE(file_bytes(dir / "again.plot") == file_bytes(plot.path)) << threads << " threads";
    // Without the removal, a round that wrote nothing would find the previous round's file and
    // pass.
    fs::remove(dir / "again.plot");
  }
}

TEST(Plotter, OnePlotterReusedForLaterPlotsGivesTheSameFiles) {
  // A plotter keeps its working memory for its next plot: a larger plot
  // before, or the same plot before with other threads, changes nothing.
  const auto& plot = test_plot();
  const fs::path dir = plot.dir / "reused";
  fs::create_directories(dir);
  std::ostringstream log;
  DiskPlotter plotter(log);
  // One k higher and with another plot id, so the working memory is left larger than the next plot
  // needs and filled with unrelated entries.
  plotter.create_plot_disk(dir.string(), dir.string(), dir.string(), "larger.plot", kTestK + 1, plot.memo,
                           Bytes(32, 0x09), 0, 0, 0, 2, false);
  // The round with 3 threads follows the larger plot; the round with 1 thread follows the same
  // plot made with 3.
  for (std::uint32_t threads : {3u, 1u}) {
    plotter.create_plot_disk(dir.string(), dir.string(), dir.string(), "again.plot", kTestK, plot.memo, plot.plot_id,
                             0, 0, 0, threads, false);
    EXPECT_TRUE(file_bytes(dir / "again.plot") == file_bytes(plot.path)) << threads << " threads";
    fs::remove(dir / "again.plot");
  }
}

TEST(Plotter, PartitionedPlottingGivesTheSameFile) {
  // A buffer below the in-memory plotter's need switches to partition files,
  // alternating between the two temporary directories.
  const auto& plot = test_plot();
  const fs::path dir = plot.dir / "partitioned";
  // Separate directories let the checks below tell which one a leftover is in.
  for (const char* sub : {"tmp", "tmp2", "final"}) fs::create_directories(dir / sub);
  // Half of what plotting in memory needs, which is little enough to force the partition files.
  const auto buffer = static_cast<std::uint32_t>(plotter_memory_mib(kTestK) / 2);
  // 64 divides evenly by 4 but not by 3, so both an even and an uneven ratio of buckets to threads
  // are tried.
  struct Case {
    std::uint32_t buckets, threads;
  } cases[] = {{0, 1}, {0, 3}, {64, 3}, {64, 4}};
  for (const auto& c : cases) {
    std::ostringstream log;
    DiskPlotter(log).create_plot_disk((dir / "tmp").string(), (dir / "tmp2").string(), (dir / "final").string(),
                                      "parts.plot", kTestK, plot.memo, plot.plot_id, buffer, c.buckets, 0, c.threads,
                                      false);
    // Proves that the partitioned path was taken. Plotting in memory gives the same file, so the
    // comparison below could not tell.
    EXPECT_NE(log.str().find(" partitions per table"), std::string::npos) << log.str();
    EXPECT_TRUE(file_bytes(dir / "final" / "parts.plot") == file_bytes(plot.path))
        << "buckets " << c.buckets << ", " << c.threads << " threads";
    EXPECT_TRUE(files_in(dir / "tmp").empty());
    EXPECT_TRUE(files_in(dir / "tmp2").empty());
    fs::remove(dir / "final" / "parts.plot");
  }
}

TEST(Plotter, ReportsTablesAndTheRenameAndLeavesNoTemporaryFile) {
  const auto& plot = test_plot();
  for (int t = 1; t <= kTableCount; ++t)
    EXPECT_NE(plot.log.find("Computing table " + std::to_string(t) + "\n"), std::string::npos) << t;
  const std::string renamed = "Renamed final file from \"" + (plot.dir / "final" / "test.plot.tmp").string() +
                              "\" to \"" + plot.path.string() + "\"\n";
  // Guards the subtraction below: with a shorter log the unsigned difference would wrap and substr
  // would throw.
  ASSERT_GE(plot.log.size(), renamed.size());
  // The rename message must be the very end of the log, with nothing reported after it.
  EXPECT_EQ(plot.log.substr(plot.log.size() - renamed.size()), renamed);
  EXPECT_TRUE(files_in(plot.dir / "tmp").empty());
  EXPECT_EQ(files_in(plot.dir / "final"), std::vector<std::string>{"test.plot"});
}

TEST(Plotter, FileIsLargerThanTheExpectedPlotSize) {
  // The harvester skips plots smaller than 0.98 * 0.78 of (2k+1) * 2^(k-1)
  // bytes as still being copied; the format stays above the full figure.
  const auto expected = (2 * kTestK + 1) * (std::uint64_t{1} << (kTestK - 1));
  // With k = 18 the figure is 37 * 131072 = 4849664 bytes, and the file must be strictly larger.
  EXPECT_GT(fs::file_size(test_plot().path), expected);
}

TEST(Plotter, RefusesBadArgumentsWithoutLeavingFiles) {
  const auto& plot = test_plot();
  const fs::path dir = plot.dir / "refused";
  fs::create_directories(dir);
  struct Case {
    const char* what;
    int k;
    Bytes id;
    // Only the length matters here; the memo is filled with bytes of value 1.
    std::size_t memo_bytes;
    std::uint32_t buffer_mb;
    // Cases that test something else leave this out and get a valid name.
    std::string filename = "x.plot";
  } cases[] = {
      {"k below the minimum", kMinK - 1, plot.plot_id, 4, 0},
      {"k above the format", kMaxK + 1, plot.plot_id, 4, 0},
      {"short plot id", kTestK, Bytes(31, 7), 4, 0},
      {"memo too long", kTestK, plot.plot_id, kMaxMemoBytes + 1, 0},
      {"buffer too small even for partitions", kTestK, plot.plot_id, 4, 1},
      {"empty file name", kTestK, plot.plot_id, 4, 0, ""},
      {"file name with a directory", kTestK, plot.plot_id, 4, 0, "../x.plot"},
      {"absolute file name", kTestK, plot.plot_id, 4, 0, (plot.dir / "x.plot").string()},
  };
  for (const auto& c : cases) {
    std::ostringstream log;
    // Bad arguments give std::invalid_argument, unlike the failures further down, which come from
    // the file system and give std::runtime_error.
    EXPECT_THROW(DiskPlotter(log).create_plot_disk(dir.string(), dir.string(), dir.string(), c.filename, c.k,
                                                   Bytes(c.memo_bytes, 1), c.id, c.buffer_mb, 0, 0, 1, false),
                 std::invalid_argument)
        << c.what;
  }
  // Failures after work has begun, in memory and through partition files.
  const auto partitioned = static_cast<std::uint32_t>(plotter_memory_mib(kTestK) / 2);
  // The second temporary directory is tested with a small buffer because the partition files
  // alternate between the two directories.
  struct Failure {
    const char* what;
    fs::path tmp2, final_dir;
    std::uint32_t buffer_mb;
  } failures[] = {
      {"missing final directory", dir, dir / "missing", 0},
      {"missing final directory, partitioned", dir, dir / "missing", partitioned},
      {"missing second temporary directory", dir / "missing", dir, partitioned},
  };
  for (const auto& f : failures) {
    std::ostringstream log;
    EXPECT_THROW(DiskPlotter(log).create_plot_disk(dir.string(), f.tmp2.string(), f.final_dir.string(), "x.plot",
                                                   kTestK, plot.memo, plot.plot_id, f.buffer_mb, 0, 0, 2, false),
                 std::runtime_error)
        << f.what;
    // The first temporary directory is dir in each case, so leftovers show here. The first pass
    // also catches files left by the refused calls above, which used the same directory.
    EXPECT_TRUE(files_in(dir).empty()) << f.what;
  }
  // Both "../x.plot", taken from dir, and the absolute name lead to this path, outside the
  // directory that was given.
  EXPECT_FALSE(fs::exists(plot.dir / "x.plot"));
}

}  // namespace
}  // namespace morv::pos
