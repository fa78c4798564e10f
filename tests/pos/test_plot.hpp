#pragma once
// One small plot shared by the tests of this program, made on first use and
// removed at exit.

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "morv/pos/disk_plotter.hpp"
#include "morv/util/sha256.hpp"

namespace morv::pos::testing {

inline constexpr int kTestK = 18;

struct TestPlot {
  std::filesystem::path dir;   // scratch directory of this test program
  std::filesystem::path path;  // the plot
  std::vector<std::uint8_t> plot_id = std::vector<std::uint8_t>(32, 0x07);
  std::vector<std::uint8_t> memo{'m', 'e', 'm', 'o'};
  std::string log;  // the plotter's output

  TestPlot() {
    dir = std::filesystem::temp_directory_path() / ("morv-pos-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_directories(dir / "final");
    std::ostringstream out;
    DiskPlotter(out).create_plot_disk((dir / "tmp").string(), (dir / "tmp").string(), (dir / "final").string(),
                                      "test.plot", kTestK, memo, plot_id, 100, 0, 2000, 2, false);
    log = out.str();
    path = dir / "final" / "test.plot";
  }
  ~TestPlot() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

inline const TestPlot& test_plot() {
  static const TestPlot plot;
  return plot;
}

// The n-th test challenge: SHA-256 of n as a 32-byte big-endian integer.
inline Digest32 test_challenge(std::uint64_t n) {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 8; ++i) bytes[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return sha256(bytes);
}

}  // namespace morv::pos::testing
