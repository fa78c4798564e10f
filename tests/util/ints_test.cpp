/*
 * Pins down the fixed-width integers, from 8 bits up to int512: their byte encoding, range checks,
 * comparisons, conversions, printing and checked arithmetic. Encodings are table driven, with a
 * type name in each row choosing the template instance to test. Refusals are tables of small
 * functions paired with the exact error text, so both the check and its wording are held fixed.
 * Conversion rules that the compiler enforces are tested with static_assert and break the build,
 * not the run.
 */
#include "morv/util/ints.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <unordered_set>

#include "morv/util/int512.hpp"

namespace morv {
namespace {

// One table row: the type's name as text, a decimal value and the hex of its encoding.
struct EncodeCase {
  std::string type;
  std::string value;
  std::string hex;
};

// Goes from text to bytes, from bytes to value and from value back to text. The last step compares
// with the table's own text, so values there must be in plain form, without a plus sign or leading
// zeros.
template <class T>
void check_round_trip(const EncodeCase& c) {
  T v = T::from_text(c.value);
  EXPECT_EQ(to_hex(v.to_bytes()), c.hex) << c.type << " " << c.value;
  EXPECT_EQ(T::from_bytes(hexstr_to_bytes(c.hex)), v) << c.type << " " << c.value;
  EXPECT_EQ(v.to_string(), c.value);
}

// Turns the name in a row into a template argument. An unknown name fails the test instead of
// passing unnoticed, so a new type needs a branch here before it can have rows.
void check_case(const EncodeCase& c) {
  if (c.type == "uint8") check_round_trip<uint8>(c);
  else if (c.type == "uint16") check_round_trip<uint16>(c);
  else if (c.type == "uint32") check_round_trip<uint32>(c);
  else if (c.type == "uint64") check_round_trip<uint64>(c);
  else if (c.type == "uint128") check_round_trip<uint128>(c);
  else if (c.type == "int8") check_round_trip<int8>(c);
  else if (c.type == "int16") check_round_trip<int16>(c);
  else if (c.type == "int32") check_round_trip<int32>(c);
  else if (c.type == "int64") check_round_trip<int64>(c);
  else if (c.type == "int512") check_round_trip<int512>(c);
  else FAIL() << c.type;
}

TEST(FixedInt, EncodesBigEndianTwosComplement) {
  // These 128 digits are 64 bytes of ff, which is 2^512 - 1. int512 takes 65 bytes, so its maximum
  // is 00 followed by them. The minimum, -(2^512 - 1), is 2^520 - 2^512 + 1 in two's complement:
  // ff, then 63 zero bytes, then 01.
  const std::string ff64(128, 'f');
  const EncodeCase cases[] = {
      {"uint8", "0", "00"},
      {"uint8", "255", "ff"},
      {"int8", "-128", "80"},
      {"int8", "127", "7f"},
      {"int8", "-1", "ff"},
      {"uint16", "65535", "ffff"},
      {"int16", "-1", "ffff"},
      {"int16", "-32768", "8000"},
      {"uint32", "1", "00000001"},
      {"uint32", "4294967295", "ffffffff"},
      {"int32", "-2147483648", "80000000"},
      {"uint64", "18446744073709551615", "ffffffffffffffff"},
      {"int64", "-9223372036854775808", "8000000000000000"},
      {"int64", "9223372036854775807", "7fffffffffffffff"},
      {"uint128", "1267650600228229401496703205376", "00000010000000000000000000000000"},
      {"uint128", "340282366920938463463374607431768211455", "ffffffffffffffffffffffffffffffff"},
      {"int512", "0", std::string(130, '0')},
      {"int512", "-1", std::string(130, 'f')},
      {"int512", "1", std::string(128, '0') + "01"},
      {"int512",
       "13407807929942597099574024998205846127479365820592393377723561443721764030073546976801874298166903427690031858"
       "186486050853753882811946569946433649006084095",
       "00" + ff64},
      {"int512",
       "-13407807929942597099574024998205846127479365820592393377723561443721764030073546976801874298166903427690031858"
       "186486050853753882811946569946433649006084095",
       "ff" + std::string(126, '0') + "01"},
  };
  for (const auto& c : cases) check_case(c);
}

// The constructor, from_text and from_bytes share one wording for values out of range. from_bytes
// also wants the exact length, so three bytes are too few for uint32 and too many for uint16.
TEST(FixedInt, RefusesValuesOutOfRange) {
  struct Case {
    // Wrapping the expression in a function delays the throw until the loop calls it inside its
    // try block; otherwise building the table would already throw.
    std::function<void()> build;
    std::string message;
  };
  const Case cases[] = {
      {[] { uint8(256); }, "Value 256 does not fit into uint8"},
      {[] { uint8(-1); }, "Value -1 does not fit into uint8"},
      {[] { int8(128); }, "Value 128 does not fit into int8"},
      {[] { uint64::from_text("18446744073709551616"); }, "Value 18446744073709551616 does not fit into uint64"},
      {[] { uint128::from_text("340282366920938463463374607431768211456"); },
       "Value 340282366920938463463374607431768211456 does not fit into uint128"},
      {[] { uint32::from_bytes(Bytes{1, 2, 3}); }, "uint32.from_bytes() requires 4 bytes but got: 3"},
      {[] { uint16::from_bytes(Bytes{1, 2, 3}); }, "uint16.from_bytes() requires 2 bytes but got: 3"},
      {[] { int512::from_bytes(Bytes(64)); }, "int512.from_bytes() requires 65 bytes but got: 64"},
      // -(2^512) fits the 65 bytes but not the symmetric range.
      {[] { int512::from_bytes(hexstr_to_bytes("ff" + std::string(128, '0'))); },
       "Value -13407807929942597099574024998205846127479365820592393377723561443721764030073546976801874298166903427"
       "690031858186486050853753882811946569946433649006084096 does not fit into int512"},
      {[] { uint32::from_text("1.5"); }, "invalid decimal integer '1.5' for uint32"},
      {[] { uint32::from_text(""); }, "invalid decimal integer '' for uint32"},
      {[] { uint32(uint64(5000000000)); }, "Value 5000000000 does not fit into uint32"},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(FixedInt, ReadsBothSignednessesFromTheSameBytes) {
  EXPECT_EQ(uint16::from_bytes(Bytes{0xff, 0xff}), 65535);
  EXPECT_EQ(int16::from_bytes(Bytes{0xff, 0xff}), -1);
  const Bytes short_bytes{0, 0, 1};
  // Three bytes are left where uint32 needs four, so parsing from a reader must throw and not fill
  // up the value.
  ByteReader short_input(short_bytes);
  EXPECT_THROW(uint32::parse(short_input), ValueError);
}

// Comparison goes by mathematical value. With the usual C++ conversions, a -1 next to an unsigned
// 32-bit 1 would turn into 4294967295 and be the larger one.
TEST(FixedInt, ComparesAcrossWidthsAndWithPlainIntegers) {
  EXPECT_EQ(uint8(7), int64(7));
  EXPECT_LT(int8(-1), uint8(0));
  // The left side is 2^64, just one above the largest uint64, so cutting it to 64 bits would give
  // 0 and fail.
  EXPECT_GT(uint128::from_text("18446744073709551616"), uint64(~0ULL));
  EXPECT_LT(int64(-5), 0);
  EXPECT_EQ(uint64(~0ULL), ~0ULL);
  EXPECT_GT(uint32(1), -1);  // no unsigned surprise
  std::map<uint32, int> ordered{{uint32(3), 0}, {uint32(1), 0}};
  EXPECT_EQ(ordered.begin()->first, 1);
  // Equal values must also hash alike, so the two ones collapse and the set holds two elements.
  std::unordered_set<uint64> set{uint64(1), uint64(1), uint64(2)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_LT(int512(-3), int512(2));
  EXPECT_LT(int512(-3), int512(-2));
}

// A conversion is implicit only if each value of the source fits the target: uint32 goes into
// int64, but not into int32, and int8 not into uint64 because of its negatives.
TEST(FixedInt, WidensImplicitlyAndNarrowsExplicitly) {
  static_assert(std::is_convertible_v<uint32, uint64>);
  static_assert(std::is_convertible_v<uint32, int64>);
  static_assert(std::is_convertible_v<int16, int32>);
  static_assert(!std::is_convertible_v<uint64, uint32>);
  static_assert(!std::is_convertible_v<uint32, int32>);
  static_assert(!std::is_convertible_v<int8, uint64>);
  const uint64 wide = uint32(7);
  EXPECT_EQ(wide, 7);
  // Narrowing has to be spelled out and is checked at run time, so 7 passes while -1 into uint8
  // throws.
  EXPECT_EQ(uint32(uint64(7)), 7);
  EXPECT_THROW(uint8(int8(-1)), ValueError);
}

TEST(FixedInt, PrintsAsDecimal) {
  EXPECT_EQ(fmt::format("{} {} {}", uint64(~0ULL), int16(-1), int512(-7)), "18446744073709551615 -1 -7");
  std::ostringstream os;
  // int8 has to print as a number; a plain 8-bit C++ integer would be written as a character.
  os << uint128::from_text("1267650600228229401496703205376") << ' ' << int8(-128) << ' ' << int512(3);
  EXPECT_EQ(os.str(), "1267650600228229401496703205376 -128 3");
}

// The template argument names the result type, and the operands may be of other widths or signs.
// The result is worked out in full and then checked against that type.
TEST(CheckedArithmetic, ComputesExactlyAndRefusesToWrap) {
  EXPECT_EQ(checked_add<uint64>(uint64(~0ULL - 1), 1), uint64(~0ULL));
  EXPECT_EQ(checked_sub<uint64>(uint64(10), uint64(3)), 7);
  // The product is 2^128 - 2^65 + 1, which fits uint128 although neither operand's type could hold
  // it.
  EXPECT_EQ(checked_mul<uint128>(uint64(~0ULL), uint64(~0ULL)),
            uint128::from_text("340282366920938463426481119284349108225"));
  EXPECT_EQ(checked_add<int64>(-5, uint32(3)), -2);
  struct Case {
    std::function<void()> op;
    std::string message;
  };
  // The messages quote the true result, not a wrapped one: 65536 * 65536 gives 4294967296, 1 - 2
  // gives -1, and even 2^128 is shown in full.
  const Case cases[] = {
      {[] { checked_add<uint64>(uint64(~0ULL), uint64(1)); }, "Value 18446744073709551616 does not fit into uint64"},
      {[] { checked_sub<uint64>(uint64(1), uint64(2)); }, "Value -1 does not fit into uint64"},
      {[] { checked_mul<uint32>(uint32(65536), uint32(65536)); }, "Value 4294967296 does not fit into uint32"},
      {[] { checked_add<uint128>(uint128::from_text("340282366920938463463374607431768211455"), 1); },
       "Value 340282366920938463463374607431768211456 does not fit into uint128"},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace morv
