/*
 * Checks the address text format in three layers: the checksummed Bech32m strings, the puzzle hash
 * addresses built on them, and the regrouping of bits between 8-bit bytes and 5-bit characters.
 * bech32_decode reports bad input by an empty result, while decode_puzzle_hash and convertbits
 * throw ValueError with a fixed message. The fixed strings guard compatibility with other
 * implementations, so they must not be regenerated from this code's own output.
 */
#include "morv/util/bech32m.hpp"

#include <gtest/gtest.h>

namespace morv {
namespace {

// BIP-350 test vectors.
TEST(Bech32m, AcceptsTheStandardValidStrings) {
  const char* valid[] = {
      "A1LQFN3A",
      "a1lqfn3a",
      "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
      "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
      "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
      "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
      "?1v759aa",
  };
  for (const char* text : valid) {
    auto d = bech32_decode(text);
    ASSERT_TRUE(d) << text;
    std::string lower(text);
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF. Lowering is needed since the encoder writes lower case even for a vector
    // given in capitals.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(bech32_encode(d->hrp, d->data), lower);
  }
}

TEST(Bech32m, RefusesTheStandardInvalidStrings) {
  // The first three strings are joined from two pieces because a hex escape takes in every hex
  // digit after it: "\x201..." would be read as one oversized character.
  const std::string invalid[] = {
      std::string(1, '\x20') + "1xj0phk",  // HRP character out of range
      std::string(1, '\x7f') + "1g6xzxy",
      std::string(1, '\x80') + "1vctc34",
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",  // too long
      "qyrz8wqd2c9m",   // no separator
      "1qyrz8wqd2c9m",  // empty HRP
      "y1b0jsk6g",      // invalid data character
      "lt1igcx5c0",
      "in1muywd",       // checksum too short
      "mm1crxm3i",      // invalid character in checksum
      "au1s5cgom",
      "M1VUXWEZ",       // checksum of the upper-case HRP
      "16plkw9",        // empty HRP
      "1p2gdwpf",
  };
  for (const std::string& text : invalid) EXPECT_FALSE(bech32_decode(text)) << text;
  // A Bech32 (not Bech32m) checksum is refused too.
  EXPECT_FALSE(bech32_decode("a12uel5l"));
}

TEST(Bech32m, EncodesAndDecodesPuzzleHashes) {
  const std::string zero = "zunt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqmazqpr";
  EXPECT_EQ(encode_puzzle_hash(bytes32(), "zunt"), zero);
  // 32 bytes are 256 bits, which fill 52 five-bit characters with 4 padding bits; 4 for the
  // prefix, 1 separator, 52 data and 6 checksum characters make 63.
  EXPECT_EQ(zero.size(), 63u);
  EXPECT_EQ(decode_puzzle_hash(zero), bytes32());
  std::string upper = zero;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode_puzzle_hash(upper), bytes32());
  EXPECT_EQ(decode_puzzle_hash("  " + zero + "\n"), bytes32());

  Bytes counting(32);
  for (std::size_t i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  const std::string counting_address = "xzunt1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0ss845v8";
  EXPECT_EQ(encode_puzzle_hash(bytes32(counting), "xzunt"), counting_address);
  EXPECT_EQ(decode_puzzle_hash(counting_address), bytes32(counting));  // the prefix is not checked

  std::string one_upper = zero;
  one_upper[0] = 'Z';
  std::string typo = zero;
  // Position 10 lies in the data part and 'p' is a valid data character, so only the checksum can
  // reject this text.
  typo[10] = 'p';
  const std::string invalid[] = {
      one_upper,                                                   // mixed case
      typo,                                                        // checksum
      "zunt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqr4sx2x",  // 31-byte payload
      "",
      "zunt1",
  };
  for (const std::string& text : invalid) {
    try {
      decode_puzzle_hash(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid Address");
    }
  }
  // The same 31-byte string decodes at this lower layer, which shows that its refusal above comes
  // from the payload length and not from a bad checksum.
  auto short_payload = bech32_decode("zunt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqr4sx2x");
  ASSERT_TRUE(short_payload);
  EXPECT_EQ(short_payload->hrp, "zunt");
}

TEST(Bech32m, HonoursTheLengthLimit) {
  Bytes data(100, 3);
  // The text is 5 + 1 + 100 + 6 = 112 characters, over the default limit of 90. Passing its own
  // size as the limit is enough, so the limit is inclusive.
  const std::string long_text = bech32_encode("offer", data);
  EXPECT_FALSE(bech32_decode(long_text));
  auto d = bech32_decode(long_text, long_text.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, data);
}

TEST(ConvertBits, RegroupsAndRefusesBadInput) {
  // 0xff splits into 11111 (31) and the remaining 111, padded on the right to 11100 (28). Going
  // back without padding drops those two zero bits.
  EXPECT_EQ(convertbits(Bytes{0xff}, 8, 5), (Bytes{31, 28}));
  EXPECT_EQ(convertbits(Bytes{31, 28}, 5, 8, false), (Bytes{0xff}));
  struct Case {
    Bytes data;
    unsigned from, to;
    bool pad;
    const char* message;
  };
  // 32 needs six bits, so it is no five-bit value. 29 is 11101, whose last two bits 01 are left
  // over and not zero. Three groups hold 15 bits, one byte and 7 spare, and five or more spare
  // bits are refused even when zero.
  const Case cases[] = {
      {{32}, 5, 8, true, "Invalid Value"},
      {{31, 29}, 5, 8, false, "Invalid bits"},       // non-zero padding bits
      {{31, 28, 0}, 5, 8, false, "Invalid bits"},    // a whole group too many
  };
  for (const auto& c : cases) {
    try {
      convertbits(c.data, c.from, c.to, c.pad);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace morv
