#include "morv/vdf/client_protocol.hpp"

#include <gtest/gtest.h>

namespace morv::vdf {
namespace {

TEST(ClientProtocol, IterationCountsCarryATwoDigitLength) {
  struct Case {
    std::uint64_t count;
    const char* wire;
  };
  for (const Case& c : {Case{0, "010"}, Case{7, "017"}, Case{1234567, "071234567"},
                        Case{999999999, "09999999999"}, Case{1000000000, "101000000000"},
                        Case{123456789012345678, "18123456789012345678"}}) {
    EXPECT_EQ(encode_iteration_count(c.count), c.wire);
  }
  EXPECT_EQ(encode_iteration_count(0), kStopCode);
}

std::string text_of(const VdfResult& r) { return encode_result(r).substr(4); }

TEST(ClientProtocol, ResultsRoundTripAndShortOutputsArePadded) {
  VdfResult r;
  r.iterations = 123456;
  r.output = Bytes(kElementSize, 0x11);
  r.witness_type = 2;
  r.witness = Bytes(2 * 208 + 100, 0x22);
  const std::string frame = encode_result(r);
  const std::size_t len = (std::size_t(std::uint8_t(frame[0])) << 24) |
                          (std::size_t(std::uint8_t(frame[1])) << 16) |
                          (std::size_t(std::uint8_t(frame[2])) << 8) | std::uint8_t(frame[3]);
  ASSERT_EQ(len, frame.size() - 4);
  const auto back = decode_result_text(frame.substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->iterations, r.iterations);
  EXPECT_EQ(back->output, r.output);
  EXPECT_EQ(back->witness_type, 2);
  EXPECT_EQ(back->witness, r.witness);

  VdfResult shorter = r;
  shorter.output = Bytes{0x08};
  const auto padded = decode_result_text(text_of(shorter));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->output, default_element());
  EXPECT_EQ(padded->witness, r.witness);
}

TEST(ClientProtocol, MalformedOrOversizedResultsAreRefused) {
  VdfResult r;
  r.iterations = 5;
  r.output = Bytes(kElementSize, 0x11);
  r.witness = Bytes(100, 0x22);
  const std::string good = text_of(r);
  ASSERT_TRUE(decode_result_text(good));
  // Output length field (bytes 8..15) pointing past the end.
  std::string long_m = good;
  long_m.replace(16, 16, "00000000000fffff");
  // Negative witness type (the byte after the output).
  std::string negative_type = good;
  negative_type.replace(2 * (16 + kElementSize), 2, "ff");
  // Negative iteration count.
  std::string negative_count = good;
  negative_count.replace(0, 2, "80");
  for (const std::string& text :
       {std::string(""), std::string("00"), good.substr(1), "0x" + good, good + "zz", long_m,
        negative_type, negative_count, std::string(kMaxResultTextSize + 2, '0')}) {
    EXPECT_FALSE(decode_result_text(text)) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace morv::vdf
