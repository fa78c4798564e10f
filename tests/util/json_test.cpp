/*
 * Tests the JSON value type from parsing through typed access to writing. Integers must keep their
 * digits at any width, objects must keep the order of their keys, and strings must come through
 * escapes and UTF-8 unchanged. Many checks parse a text and dump it again, so reader and writer
 * are tested against each other. Malformed text and too deep nesting must raise JsonParseError,
 * while asking a value for the wrong kind raises ValueError.
 */
#include "morv/util/json.hpp"

#include <gtest/gtest.h>

namespace morv {
namespace {

TEST(Json, KeepsIntegersOfAnyWidthExactly) {
  const std::string texts[] = {
      "0",
      "-1",
      "18446744073709551615",
      "1267650600228229401496703205376",                   // 2^100
      "340282366920938463463374607431768211455",           // uint128 max
      "-170141183460469231731687303715884105728",          // beyond int64
      "123456789012345678901234567890123456789012345678901234567890",
  };
  for (const std::string& t : texts) {
    Json j = Json::parse(t);
    EXPECT_TRUE(j.as_number().is_integer());
    // The digits must come back unchanged, which a detour through double would break above 2^53.
    EXPECT_EQ(j.dump(), t);
  }
  EXPECT_EQ(Json(uint128::from_text("1267650600228229401496703205376")).dump(), "1267650600228229401496703205376");
  EXPECT_EQ(Json::parse("340282366920938463463374607431768211455").as_int<uint128>(),
            uint128::from_text("340282366920938463463374607431768211455"));
  // A string of digits is also accepted as an integer, though other strings are not.
  EXPECT_EQ(Json::parse("\"42\"").as_int<uint32>(), 42);
  // int512 at both ends of its symmetric range, and one past it.
  const std::string max512 =
      "13407807929942597099574024998205846127479365820592393377723561443721764030073546976801874298166903427690031858"
      "186486050853753882811946569946433649006084095";
  EXPECT_EQ(Json(int512::from_text(max512)).dump(), max512);
  EXPECT_EQ(Json::parse("-" + max512).as_int<int512>(), int512::from_text("-" + max512));
  // The maximum ends in 5, so putting a 6 there gives 2^512, the first value out of range.
  EXPECT_THROW(Json::parse(max512.substr(0, max512.size() - 1) + "6").as_int<int512>(), ValueError);
  EXPECT_EQ(Json::parse("-0").dump(), "0");
}

TEST(Json, RefusesFractionsAndOutOfRangeForIntegers) {
  // The written form counts: 1.0 and 1e3 are refused although they are whole numbers. -1 and 2^64
  // are integers but do not fit uint64, and true does not count as 1.
  const char* texts[] = {"1.9", "1.0", "1e3", "-1", "18446744073709551616", "true", "\"x\"", "null"};
  for (const char* t : texts) {
    EXPECT_THROW(Json::parse(t).as_int<uint64>(), ValueError) << t;
  }
  EXPECT_DOUBLE_EQ(Json::parse("1.5e2").as_number().to_double(), 150.0);
  EXPECT_EQ(Json(1.5).dump(), "1.5");
  // The ".0" is kept so that the text reads back as a fraction, not as an integer.
  EXPECT_EQ(Json(2.0).dump(), "2.0");
}

TEST(Json, KeepsKeyOrderAndSortsOnRequest) {
  Json j = Json::parse(R"({"b": 1, "a": [true, false, null], "c": {"y": "z", "x": 1}})");
  EXPECT_EQ(j.dump(), R"({"b":1,"a":[true,false,null],"c":{"y":"z","x":1}})");
  EXPECT_EQ(j.dump({.sort_keys = true}), R"({"a":[true,false,null],"b":1,"c":{"x":1,"y":"z"}})");
  // Indented output still writes an empty object as {} on one line.
  EXPECT_EQ(Json::parse(R"({"k": [1], "e": {}})").dump({.indent = 2}), "{\n  \"k\": [\n    1\n  ],\n  \"e\": {}\n}");
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(Json::parse(R"({"a":1,"b":2,"a":3})").dump(), R"({"a":3,"b":2})");
  // Holds k0 to k999 and then k500 once more, so the rule for repeated keys is also tried on a
  // large object: still 1000 members, with -1 at position 500.
  std::string wide = "{";
  for (int i = 0; i < 1000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k500\":-1}";
  const Json w = Json::parse(wide);
  EXPECT_EQ(w.as_object().size(), 1000u);
  EXPECT_EQ(w.at("k500").dump(), "-1");
  EXPECT_EQ((w.as_object().begin() + 500)->key, "k500");

  const Json literal = JsonObject{{"n", 1}, {"s", "x"}, {"a", JsonArray{true, nullptr}}};
  EXPECT_EQ(literal.dump(), R"({"n":1,"s":"x","a":[true,null]})");

  // A default value takes its kind from its first use: a key makes it an object and adds the
  // missing member, and push_back makes it an array.
  Json built;
  built["z"] = 1;
  built["a"]["nested"] = "v";
  built["list"].push_back(Json(nullptr));
  EXPECT_EQ(built.dump(), R"({"z":1,"a":{"nested":"v"},"list":[null]})");
  EXPECT_EQ(Json::parse(built.dump()), built);
}

TEST(Json, DecodesAndEncodesStrings) {
  struct Case {
    std::string text;
    std::string value;
  };
  // The escaped surrogate pair and the raw four-byte sequence must give the same single character.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/\b\f\n\r\t")", "q\"b\\s/\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json::parse(c.text).as_string(), c.value) << c.text;
    // The written text may use other escapes than the original, so only the value read back is
    // compared.
    EXPECT_EQ(Json::parse(Json(c.value).dump()).as_string(), c.value) << c.text;
  }
  EXPECT_EQ(Json(std::string("\x01")).dump(), R"("\u0001")");
}

// The cases cover structure, numbers, literals, escapes and UTF-8. Text after a complete value is
// refused too, as in "1 2" and "[1]]".
TEST(Json, RefusesMalformedText) {
  const std::string texts[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{1:2}",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "NaN",
      "tru",
      "nul",
      "\"unterminated",
      "\"bad \\x escape\"",
      "\"\\u12\"",
      "\"\\ud800\"",          // lone surrogate
      "\"\\udc00\"",
      "\"\x01\"",             // raw control character
      "\"\xc3\"",             // truncated UTF-8
      "\"\xc0\xaf\"",         // overlong
      "\"\xed\xa0\x80\"",     // encoded surrogate
      "\"\xf4\x90\x80\x80\"", // above U+10FFFF
      "1 2",
      "[1]]",
  };
  for (const std::string& t : texts) {
    EXPECT_THROW(Json::parse(t), JsonParseError) << t;
  }
}

TEST(Json, BoundsNesting) {
  // Nesting exactly as deep as the bound is still allowed.
  std::string deep_ok(JsonParseOptions::kDefaultMaxDepth, '[');
  deep_ok += std::string(JsonParseOptions::kDefaultMaxDepth, ']');
  EXPECT_NO_THROW(Json::parse(deep_ok));
  // Far deeper than the bound: refused without exhausting the stack.
  std::string hostile(1000000, '[');
  EXPECT_THROW(Json::parse(hostile), JsonParseError);
  // Three levels against a limit of two show that the caller's option replaces the default.
  EXPECT_THROW(Json::parse("[[[1]]]", {.max_depth = 2}), JsonParseError);
}

TEST(Json, TypedAccessRefusesOtherKinds) {
  const Json j = Json::parse(R"({"a": "x"})");
  EXPECT_THROW(j.as_array(), ValueError);
  EXPECT_THROW(j.at("b"), ValueError);
  EXPECT_THROW(j.at("a").as_bool(), ValueError);
  // find reports a missing key with a null pointer, where at throws.
  EXPECT_EQ(j.find("b"), nullptr);
  // JSON has no way to write infinity, so it is refused when the value is built, not when it is
  // dumped.
  EXPECT_THROW(Json(std::numeric_limits<double>::infinity()), ValueError);
}

}  // namespace
}  // namespace morv
