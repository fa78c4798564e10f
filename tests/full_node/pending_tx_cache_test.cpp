// The caches of parked bundles: bounds by cost and count, which entry goes
// first, and draining.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/full_node/pending_tx_cache.hpp"

namespace morv {
namespace {

// The id is the byte n repeated 32 times, so names() can read n back from the first byte.
// assert_height is always set, even when the argument is left at 0; a test that needs an item
// without one must reset it.
MempoolItem item(std::uint8_t n, std::uint64_t cost, std::uint32_t assert_height = 0) {
  MempoolItem i{};
  i.spend_bundle_name = bytes32(Bytes(32, n));
  i.npc_result = NPCResult{std::nullopt, SpendBundleConditions{}, uint64(cost)};
  i.assert_height = uint32(assert_height);
  return i;
}

std::vector<int> names(const std::vector<MempoolItem>& items) {
  std::vector<int> out;
  for (const MempoolItem& i : items) out.push_back(i.name().span()[0]);
  return out;
}

TEST(ConflictTxCache, DropsTheOldestBeyondItsBounds) {
  struct Case {
    std::string name;
    std::uint64_t max_cost;
    std::size_t max_size;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> added;  // (name, cost)
    std::vector<int> kept;
  };
  // In "cost bound drops several" the third add brings the total to 20 + 20 + 45 = 85; dropping 1
  // leaves 65, still above 50, so 2 goes as well. In the last case 60 exceeds the bound even
  // alone, so the new item is dropped too. The repeated id carries cost 90: had it counted, adding
  // 2 would reach 110 and push 1 out.
  const Case cases[] = {
      {"within bounds", 100, 3, {{1, 10}, {2, 20}}, {1, 2}},
      {"a known id is ignored", 100, 3, {{1, 10}, {1, 90}, {2, 20}}, {1, 2}},
      {"count bound", 100, 2, {{1, 10}, {2, 10}, {3, 10}}, {2, 3}},
      {"cost bound", 50, 10, {{1, 30}, {2, 10}, {3, 20}}, {2, 3}},
      {"cost bound drops several", 50, 10, {{1, 20}, {2, 20}, {3, 45}}, {3}},
      {"an item above the bound alone", 50, 10, {{1, 20}, {2, 60}}, {}},
  };
  for (const Case& c : cases) {
    ConflictTxCache cache(c.max_cost, c.max_size);
    for (const auto& [n, cost] : c.added) cache.add(item(n, cost));
    // Lookups come before drain(), which empties the cache.
    for (int n : c.kept) EXPECT_TRUE(cache.get(bytes32(Bytes(32, static_cast<std::uint8_t>(n))))) << c.name;
    EXPECT_EQ(names(cache.drain()), c.kept) << c.name;
    EXPECT_EQ(cache.cost(), 0u) << c.name;
    EXPECT_TRUE(cache.drain().empty()) << c.name;
  }
}

TEST(PendingTxCache, DropsTheOldestOfTheHighestHeightAndDrainsBelowAHeight) {
  struct Case {
    std::string name;
    std::uint64_t max_cost;
    std::size_t max_size;
    std::vector<std::tuple<std::uint8_t, std::uint64_t, std::uint32_t>> added;  // (name, cost, height)
    std::uint32_t drain_below;
    std::vector<int> drained;
    std::vector<int> left;  // drained after everything
  };
  // In the count case the fourth add exceeds 3 entries; heights 9, 9, 5 and 6 make 9 the highest,
  // and 1 is the older entry there, so 2 survives. In the cost case 60 exceeds 50 and the entry at
  // height 8 goes, though 1 is older. Entries of equal height drain in the order they were added.
  const Case cases[] = {
      {"drains lower heights in order", 1000, 10, {{1, 1, 7}, {2, 1, 5}, {3, 1, 6}, {4, 1, 5}}, 7, {2, 4, 3}, {1}},
      {"the lock height itself waits", 1000, 10, {{1, 1, 7}}, 7, {}, {1}},
      {"count bound hits the highest height", 1000, 3, {{1, 1, 9}, {2, 1, 9}, {3, 1, 5}, {4, 1, 6}}, 100, {3, 4, 2}, {}},
      {"cost bound hits the highest height", 50, 10, {{1, 20, 5}, {2, 20, 8}, {3, 20, 6}}, 100, {1, 3}, {}},
      {"a known id is ignored", 1000, 10, {{1, 1, 5}, {1, 1, 3}}, 100, {1}, {}},
  };
  for (const Case& c : cases) {
    PendingTxCache cache(c.max_cost, c.max_size);
    for (const auto& [n, cost, height] : c.added) cache.add(item(n, cost, height));
    EXPECT_EQ(names(cache.drain(c.drain_below)), c.drained) << c.name;
    // The second drain shows that the first one left the entries at or above its height in place.
    EXPECT_EQ(names(cache.drain(UINT32_MAX)), c.left) << c.name;
    EXPECT_EQ(cache.cost(), 0u) << c.name;
  }
  PendingTxCache cache(10, 10);
  MempoolItem no_height = item(1, 1);
  no_height.assert_height.reset();
  EXPECT_THROW(cache.add(no_height), std::invalid_argument);
}

}  // namespace
}  // namespace morv
