/*
 * Fixes the text and byte layout exchanged between timelord and client, without opening a socket.
 * Counts and headers are checked as exact strings, while results are encoded, stripped of their
 * length prefix and decoded again. Malformed values must come back as an exception from the
 * encoders and as an empty result from the decoders.
 */
#include "morv/vdf/client_protocol.hpp"

#include <gtest/gtest.h>

namespace morv::vdf {
namespace {

TEST(ClientProtocol, IterationCountsCarryATwoDigitLength) {
  struct Case {
    std::uint64_t count;
    const char* wire;
  };
  // The first two characters give the number of digits: 7 becomes 01 then 7, and 1000000000 has
  // ten digits and so starts with 10.
  for (const Case& c : {Case{0, "010"}, Case{7, "017"}, Case{1234567, "071234567"},
                        Case{999999999, "09999999999"}, Case{1000000000, "101000000000"},
                        Case{123456789012345678, "18123456789012345678"}}) {
    EXPECT_EQ(encode_iteration_count(c.count), c.wire);
  }
  // Zero and the stop code are the same text, so a count of 0 cannot be sent as a real target.
  EXPECT_EQ(encode_iteration_count(0), kStopCode);
}

TEST(ClientProtocol, HeaderCarriesModeDiscriminantAndForm) {
  const Bytes form = default_element();
  const std::string header = encode_header(kModeNormal, "-abcdef123", form);
  // One mode character, three length digits and ten characters of discriminant make 14, so the
  // form's size byte is at index 14 and the form starts at 15.
  EXPECT_EQ(header.substr(0, 14), "T010-abcdef123");
  EXPECT_EQ(static_cast<std::uint8_t>(header[14]), kElementSize);
  EXPECT_EQ(header.substr(15), std::string(form.begin(), form.end()));
  EXPECT_EQ(encode_header(kModeCompaction, "-1ffffffd", form).substr(0, 4), "S009");
  EXPECT_THROW(encode_header('X', "-7", form), std::invalid_argument);
  // A length of 1000 needs four digits and the field has three.
  EXPECT_THROW(encode_header(kModeFast, std::string(1000, '1'), form), std::invalid_argument);
  EXPECT_THROW(encode_header(kModeFast, "-7", Bytes(101, 0)), std::invalid_argument);

  // The explicit size is needed because the literal starts with a zero byte, which would otherwise
  // end the string at once.
  EXPECT_EQ(decode_result_length(std::string("\x00\x01\x02\x03", 4)), 0x010203u);
  EXPECT_EQ(parse_decimal("0123"), 123u);
  EXPECT_EQ(parse_decimal("9223372036854775807"), 9223372036854775807u);
  // 9223372036854775808 is one above the largest signed 64-bit value, and is refused although it
  // would fit an unsigned one.
  for (const char* bad : {"", "12a", "-1", "9223372036854775808", "99999999999999999999"}) {
    EXPECT_FALSE(parse_decimal(bad)) << bad;
  }
}

// Drops the four-byte length, leaving the hex text that decode_result_text takes.
std::string text_of(const VdfResult& r) { return encode_result(r).substr(4); }

TEST(ClientProtocol, ResultsRoundTripAndShortOutputsArePadded) {
  VdfResult r;
  r.iterations = 123456;
  r.output = Bytes(kElementSize, 0x11);
  r.witness_type = 2;
  r.witness = Bytes(2 * 208 + 100, 0x22);
  const std::string frame = encode_result(r);
  // The casts stop bytes of 0x80 and above from turning negative before the shift. The length does
  // not count its own four bytes.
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
  // A one-byte output must come back at full element size, and the witness behind it must not
  // shift.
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
  // The text has two hex digits per byte, so byte 8 starts at character 16 and the eight-byte
  // field covers 16 characters.
  long_m.replace(16, 16, "00000000000fffff");
  // Negative witness type (the byte after the output).
  std::string negative_type = good;
  negative_type.replace(2 * (16 + kElementSize), 2, "ff");
  // Witness type above the largest a chain accepts.
  std::string type_64 = good;
  // Hex 40 is 64. The witness type follows 16 bytes of count and length and the output, hence the
  // offset.
  type_64.replace(2 * (16 + kElementSize), 2, "40");
  // Negative iteration count.
  std::string negative_count = good;
  negative_count.replace(0, 2, "80");
  for (const std::string& text :
       {std::string(""), std::string("00"), good.substr(1), "0x" + good, good + "zz", long_m,
        negative_type, type_64, negative_count, std::string(kMaxResultTextSize + 2, '0')}) {
    EXPECT_FALSE(decode_result_text(text)) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace morv::vdf
