/*
 * Checks that bytes become lowercase hex without a prefix, and that reading takes either case and
 * an optional 0x or 0X.
 */
#include "morv/util/hex.hpp"

#include <gtest/gtest.h>

namespace morv {
namespace {

TEST(Hex, RoundTripsAndAcceptsPrefixes) {
  const Bytes b{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "0001abff");
  for (const char* text : {"0001abff", "0x0001ABFF", "0X0001abFF"}) {
    EXPECT_EQ(try_from_hex(text), b) << text;
  }
  EXPECT_EQ(try_from_hex(""), Bytes{});
  EXPECT_EQ(try_from_hex("0x"), Bytes{});
}

TEST(Hex, RefusesMalformedText) {
  // An odd number of digits is refused, and blanks are not trimmed.
  for (const char* text : {"0", "0x0", "zz", "0g", " 00", "00 "}) {
    EXPECT_FALSE(try_from_hex(text)) << text;
  }
  EXPECT_THROW(hexstr_to_bytes("abc"), std::invalid_argument);
}

}  // namespace
}  // namespace morv
