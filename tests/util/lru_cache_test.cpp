/*
 * Checks that a cache of fixed capacity evicts by recency of use, where both get and a replacing
 * put count as a use, and that removal insists on a present key.
 */
#include "morv/util/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv {
namespace {

TEST(LRUCache, DropsTheLeastRecentlyUsed) {
  LRUCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  EXPECT_EQ(cache.get("a"), 1);  // a is now the most recent
  cache.put("c", 3);
  EXPECT_FALSE(cache.get("b"));
  EXPECT_EQ(cache.get("a"), 1);
  EXPECT_EQ(cache.get("c"), 3);

  cache.put("a", 10);  // replacing counts as a use
  // The two gets left a older than c, but replacing a refreshed it, so d pushes out c.
  cache.put("d", 4);
  EXPECT_FALSE(cache.contains("c"));
  EXPECT_EQ(cache.get("a"), 10);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LRUCache, RemoveRefusesAbsentKeys) {
  LRUCache<int, int> cache(3);
  cache.put(1, 1);
  cache.remove(1);
  EXPECT_FALSE(cache.get(1));
  EXPECT_THROW(cache.remove(1), std::out_of_range);
  // With capacity zero a put is accepted without an error but keeps nothing.
  LRUCache<int, int> none(0);
  none.put(1, 1);
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace morv
