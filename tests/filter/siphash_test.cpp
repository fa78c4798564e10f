/*
 * Checks siphash24 against published vectors and across changes of key, using keys and messages
 * that count up from zero.
 */
#include "morv/filter/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace morv {
namespace {

SipKey counting_key() {
  SipKey k;
  std::iota(k.begin(), k.end(), std::uint8_t{0});
  return k;
}

Bytes counting_message(std::size_t n) {
  Bytes m(n);
  std::iota(m.begin(), m.end(), std::uint8_t{0});
  return m;
}

// The lengths cover block boundaries: 0 has no data, 8 fills one word exactly, and 15 leaves seven
// bytes, the longest tail that shares the final word with the length.
TEST(SipHash, MatchesReferenceVectors) {
  // Key 00 01 .. 0f and message 00 01 .. (n-1), from the algorithm's paper.
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31},
      {1, 0x74f839c593dc67fd},
      {8, 0x93f5f5799a932462},
      {15, 0xa129ca6149be45e5},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash24(counting_key(), counting_message(c.length)), c.hash) << c.length;
}

TEST(SipHash, AlternatingKeysInOneThread) {
  const SipKey a = counting_key();
  SipKey b{};
  const Bytes m = counting_message(15);
  const std::uint64_t with_a = siphash24(a, m);
  const std::uint64_t with_b = siphash24(b, m);
  EXPECT_NE(with_a, with_b);
  // Returning to the first key must give its first hash again, with nothing left over from the
  // other key.
  EXPECT_EQ(siphash24(a, m), with_a);
  EXPECT_EQ(siphash24(b, m), with_b);
}

}  // namespace
}  // namespace morv
