#include "morv/util/mt19937.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morv {
namespace {

TEST(Mt19937, InitByArrayMatchesTheReferenceOutput) {
  // The reference implementation's published test: key {0x123, 0x234,
  // 0x345, 0x456}, first outputs and the 1000th.
  const std::uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  std::mt19937 gen = mt19937_from_key(key);
  const std::vector<std::uint32_t> first = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
  for (std::uint32_t expected : first) EXPECT_EQ(gen(), expected);
  for (int i = 5; i < 999; ++i) gen();
  EXPECT_EQ(gen(), 3460025646u);

  // An empty key is the key {0}.
  std::mt19937 a = mt19937_from_key({});
  const std::uint32_t zero[] = {0};
  std::mt19937 b = mt19937_from_key(zero);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace morv
