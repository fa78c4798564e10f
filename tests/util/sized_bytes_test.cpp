/*
 * Checks the fixed-width byte types: construction from exact lengths only, binary and hex round
 * trips, ordering, hashing and printing. A template runs the same round trip for each width, and
 * the last test covers std_hash, which hashes a value's binary form.
 */
#include "morv/util/sized_bytes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <unordered_set>

#include "morv/util/ints.hpp"

namespace morv {
namespace {

TEST(SizedBytes, BuildsOnlyFromTheRightLength) {
  EXPECT_EQ(bytes4(Bytes{1, 2, 3, 4}).to_string(), "01020304");
  std::string hex31;
  // The error message repeats the rejected input in full, so the expected text needs all 62
  // digits.
  for (int i = 0; i < 31; ++i) hex31 += "ab";
  try {
    bytes32(Bytes(31, 0xab));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bad bytes32 initializer 0x" + hex31);
  }
  EXPECT_THROW(bytes8(Bytes(9)), ValueError);
  // One byte short of what bytes48 needs, so parse must fail instead of returning a partly filled
  // value.
  const Bytes short_bytes(47);
  ByteReader short_input(short_bytes);
  EXPECT_THROW(bytes48::parse(short_input), ValueError);
}

template <class T>
void check_sized(std::string_view name) {
  Bytes raw(T::SIZE);
  // Gives 1, 8, 15 and so on, modulo 256. Neighbouring bytes always differ, so a swap or a shift
  // by one would show.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const T v(raw);
  EXPECT_EQ(T::NAME, name);
  ByteWriter w;
  v.stream(w);
  EXPECT_EQ(w.bytes(), raw) << name;
  ByteReader r(w.bytes());
  EXPECT_EQ(T::parse(r), v) << name;
  // Parsing must consume exactly SIZE bytes and leave nothing behind.
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(T::from_hexstr("0x" + to_hex(raw)), v) << name;
  Bytes longer = raw;
  longer.push_back(0);
  EXPECT_THROW(T{longer}, ValueError) << name;
}

TEST(SizedBytes, EveryWidthRoundTrips) {
  check_sized<bytes4>("bytes4");
  check_sized<bytes8>("bytes8");
  check_sized<bytes32>("bytes32");
  check_sized<bytes48>("bytes48");
  check_sized<bytes96>("bytes96");
  check_sized<bytes100>("bytes100");
  check_sized<bytes480>("bytes480");
}

TEST(SizedBytes, ReadsHexWithAndWithoutPrefix) {
  // Four digits and sixty make the 64 that 32 bytes need. The letters in 00ff let the loop below
  // check that upper case reads the same.
  const std::string digits = "00ff" + std::string(60, '1');
  const bytes32 plain = bytes32::from_hexstr(digits);
  for (const std::string& text : {"0x" + digits, "0X" + digits, std::string("0x00FF") + std::string(60, '1')}) {
    EXPECT_EQ(bytes32::from_hexstr(text), plain) << text;
  }
  // In turn: one byte short, an odd number of digits, and the right length with characters that
  // are not hex.
  for (const std::string& bad : {"0x" + std::string(62, '1'), std::string(63, '1'), "zz" + std::string(62, '1')}) {
    EXPECT_THROW(bytes32::from_hexstr(bad), ValueError) << bad;
  }
  EXPECT_EQ(plain.to_string(), digits);
  EXPECT_EQ(plain.debug_string(), "<bytes32: " + digits + ">");
}

TEST(SizedBytes, OrdersAsUnsignedBytesAndHashes) {
  // If bytes were compared as signed, 0x80 and 0xff would be negative and sort before 0x00,
  // putting a last.
  const bytes4 a(Bytes{0x00, 0xff, 0xff, 0xff}), b(Bytes{0x80, 0, 0, 0}), c(Bytes{0xff, 0, 0, 0});
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  std::set<bytes4> ordered{c, a, b};
  EXPECT_EQ(*ordered.begin(), a);
  std::unordered_set<bytes4> set{a, a, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SizedBytes, PrintsAsHex) {
  const bytes4 b(Bytes{0, 0xab, 1, 0xff});
  EXPECT_EQ(fmt::format("{}", b), "00ab01ff");
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(), "00ab01ff");
}

TEST(StdHash, HashesTheBinaryForm) {
  // SHA-256 of 00 00 00 01.
  EXPECT_EQ(std_hash(uint32(1)).to_string(), "b40711a88c7039756fb8a73827eabe2c0fe5a0346ca7e0a104adc0fc764f528d");
  // The integer is hashed as four bytes, the most significant first, so it matches the same bytes
  // passed as a span.
  EXPECT_EQ(std_hash(uint32(1)), std_hash(ByteSpan(Bytes{0, 0, 0, 1})));
  EXPECT_EQ(std_hash(ByteSpan(Bytes{})).to_string(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace morv
