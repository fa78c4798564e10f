/*
 * Checks the compact block filter's exact bytes and its behaviour as a set. Hashes go into
 * PyBIP158, leave through get_encoded and return through decode, after which match is asked about
 * members and strangers. Fixed seeds make the random hashes the same on each run.
 */
#include "morv/filter/compact_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>

namespace morv {
namespace {

bytes32 hash_of_byte(std::uint8_t b) { return bytes32(sha256(Bytes{b})); }

bytes32 random_hash(std::mt19937_64& rng) {
  Digest32 v;
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return bytes32(v);
}

TEST(CompactFilter, KeyIsDerivedFromItsTag) {
  constexpr std::string_view kTag = "morv compact block filter";
  const Digest32 digest = sha256({reinterpret_cast<const std::uint8_t*>(kTag.data()), kTag.size()});
  EXPECT_TRUE(std::equal(kFilterKey.begin(), kFilterKey.end(), digest.begin()));
}

TEST(CompactFilter, ConsensusEncodingsArePinned) {
  // Computed by an independent implementation of docs/compact-filter.md.
  struct Case {
    std::vector<bytes32> items;
    std::string_view encoded;
  } cases[] = {
      {{}, "00"},
      {{bytes32()}, "012c2490"},
      {{hash_of_byte(0), hash_of_byte(1), hash_of_byte(2), hash_of_byte(3), hash_of_byte(4)},
       "050989f8828cbbe2d351fbf97d3080"},
  };
  for (const auto& c : cases) {
    // In the second case 01 is the item count and 2c2490 holds one value: a zero bit ends an empty
    // unary part, the next 19 bits give 180809, and four zero bits fill the last byte.
    EXPECT_EQ(to_hex(PyBIP158(c.items).get_encoded()), c.encoded);
    EXPECT_EQ(to_hex(PyBIP158::decode(hexstr_to_bytes(c.encoded)).get_encoded()), c.encoded);
  }
}

TEST(CompactFilter, BlockFilterRebuiltInAnotherOrderIsIdentical) {
  std::mt19937_64 rng(5);
  std::vector<bytes32> additions, removals;
  for (int i = 0; i < 600; ++i) additions.push_back(random_hash(rng));
  for (int i = 0; i < 400; ++i) removals.push_back(random_hash(rng));
  // Several coins may share a puzzle hash.
  const std::vector<bytes32> repeated(additions.begin(), additions.begin() + 50);
  additions.insert(additions.end(), repeated.begin(), repeated.end());

  std::vector<bytes32> block_order = additions;
  block_order.insert(block_order.end(), removals.begin(), removals.end());
  const Bytes encoded = PyBIP158(block_order).get_encoded();

  std::vector<bytes32> store_order = removals;
  // Removals now come first and additions run backwards, repeats included, before the shuffle
  // mixes both groups.
  store_order.insert(store_order.end(), additions.rbegin(), additions.rend());
  std::shuffle(store_order.begin(), store_order.end(), rng);
  EXPECT_EQ(PyBIP158(store_order).get_encoded(), encoded);

  const PyBIP158 received = PyBIP158::decode(encoded);
  // A filter may match too much but must not miss a member, so each item has to match after the
  // round trip.
  for (const auto& item : block_order) EXPECT_TRUE(received.match(item));
}

TEST(CompactFilter, StrangersRarelyMatch) {
  std::mt19937_64 rng(6);
  std::vector<bytes32> members;
  for (int i = 0; i < 1000; ++i) members.push_back(random_hash(rng));
  const PyBIP158 filter = PyBIP158::decode(PyBIP158(members).get_encoded());
  constexpr int kProbes = 100'000;
  int hits = 0;
  for (int i = 0; i < kProbes; ++i) {
    // A match counts as 1. Random 32-byte probes practically never repeat a member, so hits are
    // false positives.
    hits += filter.match(random_hash(rng));
  }
  // Expected kProbes / M, about 0.13; five or more has odds below 1e-6.
  EXPECT_LT(hits, 5);
}

}  // namespace
}  // namespace morv
