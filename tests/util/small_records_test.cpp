/*
 * Checks the binary and JSON forms of two small kinds of record, a versioned blob and integer
 * ranges.
 */
#include <gtest/gtest.h>

#include "morv/util/ranges.hpp"
#include "morv/util/versioned_blob.hpp"

namespace morv {
namespace {

TEST(VersionedBlob, EncodesVersionThenLengthPrefixedBlob) {
  const VersionedBlob v{uint16(1), Bytes{0xde, 0xad}};
  // Two version bytes, a four-byte length of 2, then the blob.
  EXPECT_EQ(to_hex(v.to_bytes()), "0001" "00000002" "dead");
  EXPECT_EQ(VersionedBlob::from_bytes(v.to_bytes()), v);
  EXPECT_EQ(v.to_json_dict().dump(), R"({"version":1,"blob":"0xdead"})");
}

TEST(Ranges, DefaultToTheWholeWidth) {
  EXPECT_EQ(to_hex(UInt32Range{}.to_bytes()), "00000000ffffffff");
  // A field missing from the JSON takes its default, so an empty object gives the largest 64-bit
  // value as stop, and giving only start leaves stop at that maximum.
  EXPECT_EQ(UInt64Range::from_json_dict(Json::parse("{}")).stop, uint64(~0ULL));
  EXPECT_EQ(UInt64Range::from_json_dict(Json::parse(R"({"start": 5})")), (UInt64Range{uint64(5), uint64(~0ULL)}));
  EXPECT_EQ(UInt32Range{}.to_json_dict().dump(), R"({"start":0,"stop":4294967295})");
}

}  // namespace
}  // namespace morv
