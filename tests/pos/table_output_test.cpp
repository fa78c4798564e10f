#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "morv/pos/plotter_core.hpp"
#include "support/temp_dir.hpp"

namespace morv::pos::detail {
namespace {

// Runs of entries added one after another, each starting wherever the bits
// of the previous one ended, must pack on the pool's threads into the bits a
// single writer makes of the whole table.
TEST(TableOutput, ParallelPackingEqualsOneWriter) {
  const morv::testing::TempDir dir;
  const std::vector<std::uint64_t> runs{1, 2, 3, 5, 7, 8, 9, 100, 1000, 33, 0, 4, 6, 4097};
  std::uint64_t total = 0;
  for (auto r : runs) total += r;
  struct Case {
    int level, k;
  } cases[] = {{1, 18}, {1, 19}, {1, 20}, {2, 18}, {4, 19}, {7, 18}, {7, 21}};
  WorkerPool pool(3);
  for (const auto& c : cases) {
    std::mt19937_64 random(static_cast<std::uint64_t>(c.level * 100 + c.k));
    std::vector<SmallEntry> entries(total);
    for (auto& e : entries) {
      e.y = random() >> (64 - (c.k + kExtraBits));
      e.left = static_cast<std::uint32_t>(random() >> (64 - (c.level == 1 ? c.k : c.k + 1)));
      e.offset = static_cast<std::uint16_t>(random() >> (64 - kOffsetBits));
    }
    std::vector<std::uint8_t> expected;
    BitWriter writer(expected);
    pack_entries(writer, std::span<const SmallEntry>(entries), c.level, c.k);
    writer.flush();

    const auto path = dir.path() / "table";
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      TableOutput out(file, path);
      std::uint64_t at = 0;
      for (auto r : runs) {
        out.add(std::span<const SmallEntry>(entries).subspan(at, r), c.level, c.k, pool);
        at += r;
      }
      out.end_table();
    }
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> packed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(packed == expected) << "table " << c.level << ", k=" << c.k;
  }
}

}  // namespace
}  // namespace morv::pos::detail
