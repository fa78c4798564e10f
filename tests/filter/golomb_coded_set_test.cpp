/*
 * Tests GolombCodedSet as a round trip, as a fixed byte format, as a probabilistic filter and as a
 * parser of bad input. Items become spans, the constructor builds the set, encode writes it, and
 * decode must either reproduce the same bytes or throw FilterError. Each test seeds its own random
 * generator where it needs one, so a failure can be repeated.
 */
#include "morv/filter/golomb_coded_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace morv {
namespace {

constexpr SipKey kKey = {0xfb, 0x29, 0x01, 0x5f, 0x3f, 0x2c, 0x67, 0x14,
                         0xdc, 0x8d, 0x8f, 0xcb, 0x0c, 0x93, 0x66, 0x47};

// Draws one generator value per byte, so changing a count or length also changes what later calls
// with the same generator return.
std::vector<Bytes> random_items(std::size_t n, std::mt19937_64& rng, std::size_t length = 32) {
  std::vector<Bytes> out(n, Bytes(length));
  for (auto& item : out)
    for (auto& b : item) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::vector<ByteSpan> spans(const std::vector<Bytes>& items) { return {items.begin(), items.end()}; }

TEST(GolombCodedSet, RoundTripsAndMatchesEveryMember) {
  std::mt19937_64 rng(1);
  // Fields are P, M and key. The pairs reach from M 1, where N items share only N possible values,
  // to M of 2^32 with 32-bit remainders.
  const GcsParams params[] = {{19, 784931, kKey}, {2, 4, kKey}, {1, 1, kKey}, {32, 1ull << 32, kKey}};
  for (const auto& p : params) {
    for (std::size_t n : {0u, 1u, 2u, 300u, 3000u}) {
      SCOPED_TRACE("P " + std::to_string(p.p) + ", " + std::to_string(n) + " items");
      // Lengths vary with n: 300 items get 2 + 300 % 37 = 6 bytes each, 3000 get 5.
      const auto items = random_items(n, rng, 2 + n % 37);
      const GolombCodedSet set(p, spans(items));
      // The size counts items, not distinct hash values: with M 1, 3000 items almost surely
      // collide somewhere in 0..2999, yet the size stays 3000.
      EXPECT_EQ(set.size(), n);
      const Bytes encoded = set.encode();
      // The bytes carry only the count and the coded values, so decode needs the same P, M and
      // key.
      const GolombCodedSet decoded = GolombCodedSet::decode(p, encoded);
      EXPECT_EQ(decoded.encode(), encoded);
      for (const auto& item : items) {
        EXPECT_TRUE(set.match(item));
        EXPECT_TRUE(decoded.match(item));
      }
    }
  }
}

TEST(GolombCodedSet, EncodingDependsOnlyOnTheSetOfItems) {
  std::mt19937_64 rng(2);
  auto items = random_items(500, rng);
  const GcsParams p{19, 784931, kKey};
  const Bytes encoded = GolombCodedSet(p, spans(items)).encode();
  const std::vector<Bytes> repeated(items.begin(), items.begin() + 100);
  items.insert(items.end(), repeated.begin(), repeated.end());  // duplicates count once
  for (int round = 0; round < 3; ++round) {
    std::shuffle(items.begin(), items.end(), rng);
    // The spans are built again after each shuffle, so they follow the new order.
    EXPECT_EQ(GolombCodedSet(p, spans(items)).encode(), encoded);
  }
}

TEST(GolombCodedSet, EncodesExactlyAsDocumented) {
  // Computed by an independent implementation of docs/compact-filter.md:
  // items SHA-256 of the single bytes 00 .. 09, P 2, M 4.
  const std::vector<Bytes> items = {
      hexstr_to_bytes("6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"),
      hexstr_to_bytes("4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"),
      hexstr_to_bytes("dbc1b4c900ffe48d575b5da5c638040125f65db0fe3e24494b76ea986457d986"),
      hexstr_to_bytes("084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5"),
      hexstr_to_bytes("e52d9c508c502347344d8c07ad91cbd6068afc75ff6292f062a09ca381c89e71"),
      hexstr_to_bytes("e77b9a9ae9e30b0dbdb6f510a264ef9de781501d7b6b92ae89eb059c5ab743db"),
      hexstr_to_bytes("67586e98fad27da0b9968bc039a1ef34c939b9b8e523a8bef89d478608c5ecf6"),
      hexstr_to_bytes("ca358758f6d27e6cf45272937977a748fd88391db679ceda7dc7bf1f005ee879"),
      hexstr_to_bytes("beead77994cf573341ec17b58bbf7eb34d2711c993c1d976b128b3188dc1829a"),
      hexstr_to_bytes("2b4c342f5433ebe591a1da77e013d1b72475562d48578dca8b84bac6651c3cb9"),
  };
  // 0a is the count. The remaining bits hold the gaps between sorted values: 0, 3, 3, 5, 3, 1, 1,
  // 6, 2, 15, which sum to 39, just under N * M = 40. The last gap, 15, is 1110 then 11: quotient
  // 3, remainder 3, so 3 * 4 + 3. Five zero bits pad the end.
  EXPECT_EQ(to_hex(GolombCodedSet({2, 4, kKey}, spans(items)).encode()), "0a0dcb269760");
  EXPECT_EQ(to_hex(GolombCodedSet({2, 4, kKey}, {}).encode()), "00");
}

double false_positive_rate(const GcsParams& p, std::size_t members, std::size_t probes, std::mt19937_64& rng) {
  const auto items = random_items(members, rng);
  // Probing the decoded set makes the measured rate cover encode and decode as well as hashing.
  const GolombCodedSet set = GolombCodedSet::decode(p, GolombCodedSet(p, spans(items)).encode());
  std::size_t hits = 0;
  for (const auto& probe : random_items(probes, rng)) hits += set.match(probe);
  return static_cast<double>(hits) / static_cast<double>(probes);
}

TEST(GolombCodedSet, FalsePositiveRateIsAboutOneInM) {
  std::mt19937_64 rng(3);
  constexpr std::size_t kMembers = 1000;
  constexpr std::size_t kProbes = 100'000;
  for (std::uint64_t m : {20u, 100u, 1000u}) {
    SCOPED_TRACE("M " + std::to_string(m));
    // A probe misses each of the N values independently with odds 1 - 1/F.
    const double f = static_cast<double>(kMembers * m);
    // For M 20, F is 20000 and the expected rate is about 0.0488, a little below 1/20 because
    // members can share a value.
    const double expected = 1.0 - std::pow(1.0 - 1.0 / f, static_cast<double>(kMembers));
    const double sigma = std::sqrt(expected * (1 - expected) / kProbes);
    const double rate = false_positive_rate({8, m, kKey}, kMembers, kProbes, rng);
    EXPECT_NEAR(rate, expected, 5 * sigma + 1e-9);
    // For M 1000 this is the tighter check: it allows about 0.00025 either way, while five sigma
    // is about 0.0005.
    EXPECT_NEAR(rate * static_cast<double>(m), 1.0, 0.25);
  }
}

TEST(GolombCodedSet, HostileEncodingsAreRefused) {
  const GcsParams p{19, 784931, kKey};
  std::mt19937_64 rng(4);
  const auto items = random_items(40, rng);
  const Bytes good = GolombCodedSet(p, spans(items)).encode();
  // Claims one element. The ones give a quotient of 1,600,000, worth about 8.4e11 at P 19 against
  // a limit of 784931. The three zero bytes supply the stop bit and the 19 remainder bits, so the
  // input does not simply run out of bits.
  Bytes huge_quotient{0x01};
  huge_quotient.insert(huge_quotient.end(), 200'000, 0xff);  // a unary run far past N * M
  huge_quotient.insert(huge_quotient.end(), 3, 0x00);

  struct Case {
    std::string name;
    Bytes encoded;
  } cases[] = {
      {"no bytes", {}},
      {"count not in shortest form", {0xfd, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"count cut short", {0xfe, 0x01, 0x02}},
      {"count beyond the bits present", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}},
      {"two-element count with bits for one", {0x02, 0x00, 0x00, 0x00}},
      {"last byte dropped", Bytes(good.begin(), good.end() - 1)},
      {"byte appended", [&] { Bytes b = good; b.push_back(0x00); return b; }()},
      // One element in 20 bits, then four padding bits; the last one set.
      {"padding bit set", {0x01, 0x2c, 0x24, 0x91}},
      {"empty set with a stray byte", {0x00, 0x00}},
      {"element beyond the range", huge_quotient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(GolombCodedSet::decode(p, c.encoded), FilterError);
  }
}

TEST(GolombCodedSet, MutatedEncodingsDecodeOrFailCleanly) {
  const GcsParams p{19, 784931, kKey};
  std::mt19937_64 rng(7);
  const auto items = random_items(50, rng);
  const Bytes good = GolombCodedSet(p, spans(items)).encode();
  for (int round = 0; round < 3000; ++round) {
    Bytes mutated = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: mutated[rng() % mutated.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: mutated.resize(rng() % (mutated.size() + 1)); break;
        default: mutated.push_back(static_cast<std::uint8_t>(rng())); break;
      }
      // Truncation can leave nothing, and another edit would then take a remainder by a size of
      // zero. This break leaves the edit loop, unlike those inside the switch.
      if (mutated.empty()) break;
    }
    try {
      const GolombCodedSet decoded = GolombCodedSet::decode(p, mutated);
      // An edit may produce another valid set, so success is allowed, but only if encoding it
      // gives back the very same bytes. An exception other than FilterError fails the test.
      EXPECT_EQ(decoded.encode(), mutated);  // what decodes is canonical
    } catch (const FilterError&) {
    }
  }
}

}  // namespace
}  // namespace morv
