/*
 * Exercises the small helpers for splitting and scanning sequences, wording durations and sizes,
 * asking a yes or no question and probing a directory. Most tests run a table of inputs against
 * exact expected results, so a change in wording or rounding shows up at once. The prompt is
 * driven through string streams instead of the terminal, and the directory probe works on a real
 * temporary directory that the test removes at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "morv/util/collections.hpp"
#include "morv/util/directory_check.hpp"
#include "morv/util/exceptions.hpp"
#include "morv/util/human_format.hpp"

namespace morv {
namespace {

TEST(Chunks, SlicesWithAShortLastOne) {
  const std::vector<int> seven{1, 2, 3, 4, 5, 6, 7};
  struct Case {
    std::ptrdiff_t size;
    std::vector<std::size_t> lengths;
  };
  // Size 3 cuts seven items into 3, 3 and 1. A size beyond the length gives one part with
  // everything, and zero or a negative size counts as 1, giving seven single items.
  const Case cases[] = {{3, {3, 3, 1}}, {7, {7}}, {100, {7}}, {0, {1, 1, 1, 1, 1, 1, 1}}, {-2, {1, 1, 1, 1, 1, 1, 1}}};
  for (const auto& c : cases) {
    std::vector<std::size_t> lengths;
    std::vector<int> joined;
    for (const auto& part : chunks(seven, c.size)) {
      lengths.push_back(part.size());
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(lengths, c.lengths) << c.size;
    // Joining the parts must give back the input, so no item is lost, repeated or moved.
    EXPECT_EQ(joined, seven);
  }
  EXPECT_TRUE(chunks(std::vector<int>{}, 3).empty());
}

// Each batch is paired with the number of items still to come after it: 10 - 4 = 6, then 6 - 4 =
// 2, then 0 beside the short last batch of two.
TEST(SequenceHelpers, ListToBatchesCountsWhatRemains) {
  std::vector<int> ten(10);
  for (int i = 0; i < 10; ++i) ten[i] = i;
  const auto batches = list_to_batches(ten, 4);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], (std::pair<std::size_t, std::vector<int>>{6, {0, 1, 2, 3}}));
  EXPECT_EQ(batches[1], (std::pair<std::size_t, std::vector<int>>{2, {4, 5, 6, 7}}));
  EXPECT_EQ(batches[2], (std::pair<std::size_t, std::vector<int>>{0, {8, 9}}));
  EXPECT_TRUE(list_to_batches(std::vector<int>{}, 4).empty());
  // Unlike chunks, which treats such sizes as 1, this helper refuses them with a fixed message.
  for (const std::ptrdiff_t bad : {0, -1}) {
    try {
      list_to_batches(ten, bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "list_to_batches: batch_size must be greater than 0.");
    }
  }
}

TEST(SequenceHelpers, FindDuplicatesAndMonotoneMinimum) {
  // A value that occurs three times is still reported once, because the result is a set.
  EXPECT_EQ(find_duplicates(std::vector<int>{1, 2, 2, 3, 3, 3, 4}), (std::set<int>{2, 3}));
  EXPECT_TRUE(find_duplicates(std::vector<int>{1, 2}).empty());
  // Each item becomes the smallest seen so far: 7 drops to the 5 before it, and 4 to the 3.
  EXPECT_EQ(make_monotonically_decreasing(std::vector<int>{5, 7, 3, 4, 1}), (std::vector<int>{5, 5, 3, 3, 1}));
  EXPECT_TRUE(make_monotonically_decreasing(std::vector<int>{}).empty());
  EXPECT_EQ(std::get<std::size_t>(get_list_or_len(std::vector<int>{1, 2}, true)), 2u);
  EXPECT_EQ(std::get<std::vector<int>>(get_list_or_len(std::vector<int>{1, 2}, false)), (std::vector<int>{1, 2}));
}

// Zero and negative counts have words of their own. Otherwise the text names at most two units:
// 1500 is 1440 + 60, a day and an hour, while the 59 minutes left over after a month of 43800 are
// dropped.
TEST(HumanFormat, FormatsMinutes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Now"},
      {-1, "Unknown"},
      {1, "1 minute"},
      {59, "59 minutes"},
      {61, "1 hour and 1 minute"},
      {90, "1 hour and 30 minutes"},
      {120, "2 hours"},
      {1500, "1 day and 1 hour"},
      {10080 + 2 * 1440, "1 week and 2 days"},
      {43800 + 59, "1 month"},
      {525600, "1 year"},
      {2 * 525600 + 3 * 43800, "2 years and 3 months"},
  };
  for (const auto& [minutes, text] : cases) EXPECT_EQ(format_minutes(minutes), text) << minutes;
}

// The 128-bit type is needed because 2^80 does not fit into 64 bits. MiB is the smallest unit, so
// 500 bytes round to 0.000, and YiB is the largest, so 2048 of them are not carried further.
TEST(HumanFormat, FormatsBytes) {
  const __int128 one = 1;
  struct Case {
    __int128 bytes;
    bool effective;
    const char* text;
  };
  const Case cases[] = {
      {500, false, "0.000 MiB"},
      {one << 20, false, "1.000 MiB"},
      {one << 30, false, "1.000 GiB"},
      {one << 30, true, "1.000 GiBe"},
      {(one << 40) * 3 / 2, false, "1.500 TiB"},
      {(one << 80) * 2048, false, "2048.000 YiB"},
      {-1, false, "Invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes, c.effective), c.text);
}

TEST(HumanFormat, PromptsUntilYesOrNo) {
  std::istringstream in("maybe\n\n  YES please\n");
  std::ostringstream out;
  EXPECT_TRUE(prompt_yes_no("Continue?", in, out));
  // The prompt is printed once per line read: "maybe" and the empty line are asked again, and the
  // third is accepted despite its leading blanks, capitals and trailing word.
  EXPECT_EQ(out.str(), "Continue? (y/n): Continue? (y/n): Continue? (y/n): ");
  std::istringstream no("n\n");
  EXPECT_FALSE(prompt_yes_no("Go?", no, out));
  // Input that ends without a usable answer has to throw, or the prompt would repeat forever.
  std::istringstream ended("what\n");
  EXPECT_THROW(prompt_yes_no("Go?", ended, out), std::runtime_error);
}

TEST(DirectoryCheck, ReportsMissingAndUnwritableDirectories) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("morv_dircheck_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  EXPECT_NO_THROW(validate_directory_writable(dir));
  // The check works by creating a probe file, which must be gone afterwards.
  EXPECT_FALSE(fs::exists(dir / ".write_test"));
  try {
    validate_directory_writable(dir / "missing");
    ADD_FAILURE();
  } catch (const InvalidPathError& e) {
    EXPECT_EQ(e.what(), "Directory doesn't exist: '" + (dir / "missing").string() + "'");
  }
  // A directory where the probe's name is taken by a directory cannot take the file.
  fs::create_directories(dir / "blocked" / ".write_test");
  try {
    validate_directory_writable(dir / "blocked");
    ADD_FAILURE();
  } catch (const InvalidPathError& e) {
    EXPECT_EQ(e.what(), "Directory not writable: '" + (dir / "blocked").string() + "'");
  }
  // The checks above are non-fatal, so this cleanup is still reached when one of them fails.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morv
