#include "morv/util/mt19937.hpp"

#include <gtest/gtest.h>

#include <string_view>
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

// Seed bytes become the key through their SHA-512 digest; outputs frozen
// for the coin-selection seed and for the empty seed.
TEST(Mt19937, SeedBytesGiveTheirKnownOutputs) {
  const std::string_view text = "knapsack seed";
  const std::vector<std::uint8_t> knapsack(text.begin(), text.end());
  std::mt19937 gen = mt19937_from_seed(knapsack);
  for (std::uint32_t expected : {3384746746u, 3672491232u, 2028553457u, 44513019u, 1845101200u})
    EXPECT_EQ(gen(), expected);

  std::mt19937 empty = mt19937_from_seed({});
  for (std::uint32_t expected : {4124137760u, 1951988028u, 2557274880u}) EXPECT_EQ(empty(), expected);

  // 77 bytes make a 616-bit number: 20 words, the least significant first.
  const std::vector<std::uint32_t> key = mt19937_key_from_seed(knapsack);
  ASSERT_EQ(key.size(), 20u);
  EXPECT_EQ(key.back(), 0x6bu);  // "k": 77 bytes leave one for the top word
}

}  // namespace
}  // namespace morv
