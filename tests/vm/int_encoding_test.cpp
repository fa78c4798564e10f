/*
 * Checks the byte form of integers in the VM: signed, big-endian and as short as possible, with
 * zero as the empty string. Fixed tables cover the places where a sign byte appears or disappears,
 * and generated inputs compare the conversions with GMP's byte import. Writing must give the
 * shortest form, while reading also accepts redundant sign bytes.
 */
#include "morv/vm/int_encoding.hpp"

#include <gtest/gtest.h>

#include "morv/util/hex.hpp"

namespace morv::vm {
namespace {

// The top bit of the first byte is the sign. 128 therefore needs a leading zero byte, 0080, while
// -128 fits in 80 alone.
struct IntCase {
  const char* decimal;
  const char* hex;  // shortest signed big-endian form
};

TEST(IntEncoding, ShortestSignedFormBothWays) {
  const IntCase cases[] = {
      {"0", ""},
      {"1", "01"},
      {"127", "7f"},
      {"128", "0080"},
      {"255", "00ff"},
      {"256", "0100"},
      {"-1", "ff"},
      {"-128", "80"},
      {"-129", "ff7f"},
      {"-256", "ff00"},
      {"32767", "7fff"},
      {"32768", "008000"},
      {"9223372036854775807", "7fffffffffffffff"},
      {"9223372036854775808", "008000000000000000"},
      {"-9223372036854775808", "8000000000000000"},
      {"-9223372036854775809", "ff7fffffffffffffff"},
      {"18446744073709551615", "00ffffffffffffffff"},
      {"-340282366920938463463374607431768211456", "ff00000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    const mpz_class v(c.decimal, 10);
    EXPECT_EQ(to_hex(int_to_bytes(v)), c.hex) << c.decimal;
    EXPECT_EQ(int_from_bytes(hexstr_to_bytes(c.hex)), v) << c.hex;
    EXPECT_TRUE(is_canonical_int(hexstr_to_bytes(c.hex))) << c.hex;
    Allocator a;
    // Writing through the allocator must give the same bytes as int_to_bytes.
    EXPECT_EQ(to_hex(a.atom(new_int(a, v))), c.hex) << c.decimal;
  }
}

TEST(IntEncoding, RedundantSignBytesReadAsTheSameValue) {
  const struct {
    const char* hex;
    std::int64_t value;
    bool canonical;
  } cases[] = {
      {"00", 0, false},         {"0005", 5, false},         {"ffff", -1, false},
      {"000000000000000000000001", 1, false},               {"ffffffffffffffffffffff80", -128, false},
      {"0080", 128, true},      {"ff7f", -129, true},
  };
  for (const auto& c : cases) {
    const Bytes b = hexstr_to_bytes(c.hex);
    // Whether a value is small depends on its significant bytes and not on the length: the
    // twelve-byte inputs here still fit an int64.
    ASSERT_TRUE(small_int_from_bytes(b).has_value()) << c.hex;
    EXPECT_EQ(*small_int_from_bytes(b), c.value) << c.hex;
    EXPECT_EQ(int_from_bytes(b), mpz_class(static_cast<long>(c.value))) << c.hex;
    EXPECT_EQ(is_canonical_int(b), c.canonical) << c.hex;
  }
  // Nine significant bytes do not fit an int64.
  EXPECT_FALSE(small_int_from_bytes(hexstr_to_bytes("008000000000000000")).has_value());
}

TEST(IntEncoding, NewNumberMatchesTheBigIntegerPath) {
  Allocator a;
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{127}, std::int64_t{128},
                         std::int64_t{-128}, std::int64_t{-129}, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(to_hex(a.atom(a.new_number(v))), to_hex(int_to_bytes(mpz_class(static_cast<long>(v))))) << v;
  }
  // As a signed 64-bit number this would be -1 and be written as ff; the unsigned value needs a
  // ninth byte to stay positive.
  EXPECT_EQ(to_hex(a.atom(a.new_number(UINT64_MAX))), "00ffffffffffffffff");
}

// Integers of every length up to a few limbs, against GMP's own byte import:
// reading, the shortest form written back, and the unsigned reading.
TEST(IntEncoding, LongIntegersAgreeWithByteWiseImport) {
  // A fixed seed makes every run test the same inputs.
  std::uint32_t seed = 1;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (std::size_t len = 1; len <= 40; ++len) {
    for (int round = 0; round < 20; ++round) {
      Bytes b(len);
      // The low bits of such a generator repeat after short periods, so higher ones are taken.
      for (auto& x : b) x = static_cast<std::uint8_t>(next() >> 16);
      if (round % 4 == 0) b[0] = 0x00;  // redundant or meaningful sign bytes
      if (round % 4 == 1) b[0] = 0xff;
      mpz_class unsigned_value;
      // Reads the bytes as unsigned, most significant first.
      mpz_import(unsigned_value.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
      mpz_class expected = unsigned_value;
      if (b[0] & 0x80) {
        mpz_class modulus;
        mpz_ui_pow_ui(modulus.get_mpz_t(), 2, 8 * b.size());
        // Two's complement: with the top bit set, the value is the unsigned one less 2^(8 *
        // length). The single byte ff gives 255 - 256 = -1.
        expected -= modulus;
      }
      EXPECT_EQ(int_from_bytes(b), expected) << to_hex(b);
      EXPECT_EQ(uint_from_bytes(b), unsigned_value) << to_hex(b);
      // The written form is the input without redundant sign bytes.
      std::size_t skip = 0;
      // A leading byte is redundant only if the next byte's top bit already shows the same sign:
      // 0005 loses its zero and ff80 becomes 80, but 0080 and ff7f stay whole. The last byte is
      // never skipped.
      while (skip + 1 < b.size() && ((b[skip] == 0 && !(b[skip + 1] & 0x80)) || (b[skip] == 0xff && (b[skip + 1] & 0x80)))) {
        ++skip;
      }
      // If a lone zero byte is left, the value is 0, whose shortest form is empty.
      const Bytes shortest = (skip + 1 == b.size() && b[skip] == 0) ? Bytes{} : Bytes(b.begin() + skip, b.end());
      EXPECT_EQ(to_hex(int_to_bytes(expected)), to_hex(shortest)) << to_hex(b);
      Allocator a;
      EXPECT_EQ(to_hex(a.atom(new_int(a, expected))), to_hex(shortest)) << to_hex(b);
    }
  }
}

}  // namespace
}  // namespace morv::vm
