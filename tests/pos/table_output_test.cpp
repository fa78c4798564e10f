#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "morv/pos/plotter_core.hpp"
#include "support/temp_dir.hpp"

namespace morv::pos::detail {
namespace {

// Runs of entries added one after another, each starting wherever the bits
// of the previous one ended, must pack on the pool's threads into the bits a
// single writer makes of the whole table.
template <typename E>
void expect_parallel_packing_equals_one_writer(int level, int k, WorkerPool& pool, const std::filesystem::path& path) {
  const std::vector<std::uint64_t> runs{1, 2, 3, 5, 7, 8, 9, 100, 1000, 33, 0, 4, 6, 4097};
  std::uint64_t total = 0;
  for (auto r : runs) total += r;
  std::mt19937_64 random(static_cast<std::uint64_t>(level * 100 + k));
  std::vector<E> entries(total);
  for (auto& e : entries) {
    e.y = random() >> (64 - (k + kExtraBits));
    e.left = static_cast<decltype(e.left)>(random() >> (64 - (level == 1 ? k : k + 1)));
    e.offset = static_cast<std::uint16_t>(random() >> (64 - kOffsetBits));
  }
  std::vector<std::uint8_t> expected;
  BitWriter writer(expected);
  pack_entries(writer, std::span<const E>(entries), level, k);
  writer.flush();

  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    TableOutput out(file, path);
    std::uint64_t at = 0;
    for (auto r : runs) {
      out.add(std::span<const E>(entries).subspan(at, r), level, k, pool);
      at += r;
    }
    out.end_table();
    out.finish();
  }
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> packed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(packed == expected) << "table " << level << ", k=" << k;
}

TEST(TableOutput, ParallelPackingEqualsOneWriter) {
  const morv::testing::TempDir dir;
  WorkerPool pool(3);
  struct Case {
    int level, k;
  } cases[] = {{1, 18}, {1, 19}, {1, 20}, {2, 18}, {4, 19}, {7, 18}, {7, 21}};
  for (const auto& c : cases)
    expect_parallel_packing_equals_one_writer<SmallEntry>(c.level, c.k, pool, dir.path() / "t");
  // Fields wider than 32 bits, from the partitioned builder's entries.
  const Case wide[] = {{1, 33}, {2, 31}, {5, 40}, {7, 32}, {7, 50}};
  for (const auto& c : wide)
    expect_parallel_packing_equals_one_writer<WideEntry>(c.level, c.k, pool, dir.path() / "t");
}

// The bulk of a table is written on a thread of its own: its failure must
// still reach the caller, by the next add() or by finish().
TEST(TableOutput, FailedWriteIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fail the writes";
  WorkerPool pool(2);
  std::vector<SmallEntry> entries(1 << 16);
  for (bool more : {false, true}) {
    std::ofstream file("/dev/full", std::ios::binary);
    ASSERT_TRUE(file.is_open());
    TableOutput out(file, "/dev/full");
    EXPECT_THROW(
        {
          out.add(std::span<const SmallEntry>(entries), 1, 18, pool);
          if (more) out.add(std::span<const SmallEntry>(entries), 1, 18, pool);
          out.end_table();
          out.finish();
        },
        std::runtime_error)
        << (more ? "two adds" : "one add");
  }
}

}  // namespace
}  // namespace morv::pos::detail
