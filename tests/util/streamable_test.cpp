/*
 * Pins down the record serialiser behind MORV_STREAMABLE from both sides: the exact bytes and JSON
 * text it writes, and the errors it raises for input it must refuse. Small records supply the
 * field shapes, and two Codec specialisations add an enum and a fixed-size byte type. Those
 * specialisations have to stand directly in namespace morv, so the unnamed namespace closes before
 * them and reopens for the records that use them. The focused tests compare against literal
 * strings; the typed suite at the end takes a value from sample() for each record type and runs
 * the same round-trip checks on it.
 */
#include "morv/util/streamable.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <unordered_set>

namespace morv {
namespace {

struct Example {
  uint32 a;
  std::optional<bytes32> b;
  std::vector<uint8> c;
  std::string d;
  // The initialiser does not let JSON omit this field: ReportsJsonErrors expects e to be listed as
  // missing. Only WithDefaults, which uses MORV_FIELD_DEFAULTS, may be read from an incomplete
  // object.
  bool e = false;
  MORV_STREAMABLE(Example, a, b, c, d, e)
};

struct Inner {
  uint16 x;
  Bytes blob;
  MORV_STREAMABLE(Inner, x, blob)
};

// Puts containers inside containers: a record in a record, a tuple, and a list whose optional
// entries are records themselves.
struct Outer {
  Inner inner;
  std::tuple<uint8, bytes32> pair;
  std::vector<std::optional<Inner>> items;
  uint128 big;
  int16 small;
  MORV_STREAMABLE(Outer, inner, pair, items, big, small)
};

// JSON may leave out either field, and the member initialiser then supplies the value: {} reads as
// 0 and 4294967295, and {"stop": 9} as 0 and 9.
struct WithDefaults {
  uint32 start = 0;
  uint32 stop = 0xffffffffu;
  MORV_STREAMABLE(WithDefaults, start, stop)
  MORV_FIELD_DEFAULTS(start, stop)
};

struct Empty {
  MORV_STREAMABLE(Empty)
};

// The macro lists the fields in the reverse of their declaration order on purpose; correcting it
// would defeat the test that expects the mismatch to be detected.
struct Misordered {
  uint8 first;
  uint8 second;
  MORV_STREAMABLE(Misordered, second, first)
};

// A stand-in for a type of another area that plugs in with a raw byte form.
struct Point96 {
  std::array<std::uint8_t, 96> raw{};
  std::array<std::uint8_t, 96> to_bytes() const { return raw; }
  static Point96 from_bytes_unchecked(ByteSpan b) {
    Point96 p;
    // Without this length check a longer span would make the copy below write past the end of raw.
    // The content of the bytes is not examined.
    if (b.size() != 96) throw ValueError("Point96 needs 96 bytes");
    std::copy(b.begin(), b.end(), p.raw.begin());
    return p;
  }
  friend bool operator==(const Point96&, const Point96&) = default;
};

// Values run from 1 to 3, so 0 and 4 lie just outside on either side; the enum test uses both as
// refused input.
enum class Status : std::uint8_t { SUCCESS = 1, PENDING = 2, FAILED = 3 };
// Used as a template argument of EnumCodec, which needs an object with static storage, so the
// table cannot move into a function. Its strings are the names that appear in JSON.
constexpr std::pair<Status, std::string_view> kStatusNames[] = {
    {Status::SUCCESS, "SUCCESS"}, {Status::PENDING, "PENDING"}, {Status::FAILED, "FAILED"}};

}  // namespace

// Must be declared before WithStatus makes the compiler instantiate Codec<Status>; a
// specialisation that comes after the first such use is ill-formed.
template <>
struct Codec<Status> : EnumCodec<Status, uint8, kStatusNames> {
  static std::string name() { return "Status"; }
};

// The 96 bytes are written without a length in front, which is why a Signed with no inners takes
// 96 + 4 + 0 = 100 bytes.
template <>
struct Codec<Point96> : FixedBytesCodec<Point96, 96, &Point96::from_bytes_unchecked> {
  static std::string name() { return "Point96"; }
};

namespace {

struct Signed {
  Point96 sig;
  std::vector<Inner> inners;
  Empty nothing;
  MORV_STREAMABLE(Signed, sig, inners, nothing)
};

struct WithStatus {
  Status status = Status::SUCCESS;
  std::optional<Status> maybe;
  MORV_STREAMABLE(WithStatus, status, maybe)
};

// The C++ value that kExampleHex spells out in bytes; change the two together, along with the JSON
// text in the tests that compare against it.
Example example() { return Example{uint32(7), std::nullopt, {uint8(1), uint8(2)}, "ab", true}; }

// Split by field: a is 7 in four big-endian bytes, b is absent (00), c is a count of 2 then 01 02,
// d is a length of 2 then "ab", and e is 01.
const char* kExampleHex = "00000007" "00" "000000020102" "000000026162" "01";

TEST(Streamable, EncodesFieldsInOrderWithoutFraming) {
  const Example ex = example();
  EXPECT_EQ(to_hex(ex.to_bytes()), kExampleHex);
  // The hash is the hash of the encoded bytes, so a change to the encoding changes the hash of
  // every record with it.
  EXPECT_EQ(ex.get_hash(), std_hash(ByteSpan(hexstr_to_bytes(kExampleHex))));
  EXPECT_EQ(ex.get_hash(), std_hash(ex));
  EXPECT_EQ(Example::from_bytes(ex.to_bytes()), ex);

  Example present = ex;
  present.b = bytes32::from_hexstr(std::string(64, 'e'));
  // A present optional is the byte 01 followed directly by its value, here 32 bytes of ee; the
  // fields around it do not change.
  EXPECT_EQ(to_hex(present.to_bytes()), "00000007" "01" + std::string(64, 'e') + "000000020102" "000000026162" "01");
  EXPECT_NE(present, ex);

  struct Case {
    Bytes encoding;
    std::string hex;
  };
  // An absent optional takes one byte, while a present but empty Bytes takes five: 01 and a zero
  // length. The last entry is one character in two bytes, which shows that a string's length
  // counts bytes.
  const Case cases[] = {
      {to_bytes(std::vector<uint32>{}), "00000000"},
      {to_bytes(std::optional<Bytes>{}), "00"},
      {to_bytes(std::optional<Bytes>{Bytes{}}), "0100000000"},
      {to_bytes(std::tuple<uint8, bytes32>{uint8(5), bytes32()}), "05" + std::string(64, '0')},
      {to_bytes(Empty{}), ""},
      {to_bytes(std::string("\xc3\xa9")), "00000002c3a9"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.encoding), c.hex);
}

TEST(Streamable, RefusesMalformedBytes) {
  struct Case {
    std::string hex;
    std::string message;  // empty: any ValueError
  };
  // The entries keep the fields before the fault intact, so reading reaches the intended check.
  // For instance, ffffffff01 claims 4294967295 elements with a single byte behind it, and must end
  // in a ValueError like any other short input.
  const Case cases[] = {
      {std::string(kExampleHex) + "00", "1 bytes left over after Example"},
      {"00000007" "00" "000000020102" "000000026162" "02", "Bool byte must be 0 or 1"},
      {"00000007" "02", "Optional must be 0 or 1"},
      {"00000007" "00" "000000030102", ""},                  // count past the end
      {"00000007" "00" "ffffffff01", ""},                    // hostile count
      {"00000007" "00" "000000020102" "000000036162", ""},   // length past the end
      {"00000007" "00" "000000020102" "00000002ff62" "01", "str is not valid UTF-8"},
      {"000007", ""},                                        // short integer
      {"", ""},
  };
  for (const auto& c : cases) {
    try {
      Example::from_bytes(hexstr_to_bytes(c.hex));
      // Reached only when nothing was thrown. It records the failure and lets the loop go on; an
      // exception other than ValueError escapes the handler and fails the whole test.
      ADD_FAILURE() << "accepted " << c.hex;
    } catch (const ValueError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.hex;
      }
    }
  }
}

TEST(Streamable, DetectsAFieldListOutOfDeclarationOrder) {
  EXPECT_FALSE(streamable_fields_in_declaration_order<Misordered>());
  // Aggregate initialisation follows the declaration, so first is 1 and second is 2, yet second is
  // written first because the macro names it first.
  EXPECT_EQ(to_hex(Misordered{uint8(1), uint8(2)}.to_bytes()), "0201");  // the list decides the encoding
}

TEST(Streamable, EncodesEnumerationsByValueAndNamesThemInJson) {
  const WithStatus w{Status::FAILED, Status::PENDING};
  // 03 is FAILED; in 0102 the first byte marks the optional as present and the second is PENDING.
  EXPECT_EQ(to_hex(w.to_bytes()), "03" "0102");
  EXPECT_EQ(w.to_json_dict().dump(), R"({"status":"FAILED","maybe":"PENDING"})");
  EXPECT_EQ(WithStatus::from_json_dict(w.to_json_dict()), w);
  // Reading accepts the number as well as the name, although writing produces the name.
  EXPECT_EQ(WithStatus::from_json_dict(Json::parse(R"({"status":3,"maybe":null})")).status, Status::FAILED);
  // The 00 is a valid absent optional, so 04 is the only fault. Bad bytes give ValueError, whereas
  // a bad enum in JSON gives ConversionError.
  EXPECT_THROW(WithStatus::from_bytes(hexstr_to_bytes("0400")), ValueError);
  EXPECT_THROW(WithStatus::from_json_dict(Json::parse(R"({"status":"DONE","maybe":null})")), ConversionError);
  EXPECT_THROW(WithStatus::from_json_dict(Json::parse(R"({"status":0,"maybe":null})")), ConversionError);
}

TEST(Streamable, RefusesToWriteTextThatCouldNotBeReadBack) {
  Example bad = example();
  // The byte ff cannot occur in UTF-8. Since from_bytes refuses such text, to_bytes has to refuse
  // it too, or a record could be written that nobody can read back.
  bad.d = "\xff";
  EXPECT_THROW(bad.to_bytes(), ValueError);
}

TEST(Streamable, WritesJsonFieldByField) {
  EXPECT_EQ(example().to_json_dict().dump(), R"({"a":7,"b":null,"c":[1,2],"d":"ab","e":true})");
  const Outer o{Inner{uint16(1), Bytes{0xab}},
                {uint8(2), bytes32()},
                {Inner{uint16(3), {}}, std::nullopt},
                uint128::from_text("1267650600228229401496703205376"),
                int16(-1)};
  // The value of big is 2 to the power 100, beyond 64 bits, and is expected as a bare number with
  // every digit kept. Bytes become 0x-prefixed hex, so an empty blob is "0x" rather than "".
  EXPECT_EQ(o.to_json_dict().dump(),
            R"({"inner":{"x":1,"blob":"0xab"},"pair":[2,"0x)" + std::string(64, '0') +
                R"("],"items":[{"x":3,"blob":"0x"},null],"big":1267650600228229401496703205376,"small":-1})");
  EXPECT_EQ(Outer::from_json_dict(o.to_json_dict()), o);
  EXPECT_EQ(Outer::from_bytes(o.to_bytes()), o);

  Json max;
  // This is the largest 64-bit value; held as a signed integer it would print as -1.
  max["a"] = uint64(~0ULL);
  EXPECT_EQ(max.dump(), R"({"a":18446744073709551615})");

  Signed s;
  s.sig.raw.fill(0xcd);
  std::string sig_hex;
  for (int i = 0; i < 96; ++i) sig_hex += "cd";
  EXPECT_EQ(s.to_json_dict().dump(), R"({"sig":"0x)" + sig_hex + R"(","inners":[],"nothing":{}})");
  EXPECT_EQ(Signed::from_json_dict(s.to_json_dict()), s);
  EXPECT_EQ(Signed::from_bytes(s.to_bytes()), s);
  EXPECT_EQ(s.to_bytes().size(), 100u);

  std::map<std::string, std::vector<uint8>> plain{{"k", {uint8(1)}}};
  EXPECT_EQ(recurse_jsonify(plain).dump(), R"({"k":[1]})");
}

TEST(Streamable, ReadsJsonLeniently) {
  // Differs from the written form in key order, an unknown key, and numbers given as strings, and
  // must still equal example().
  const Json j = Json::parse(R"({"e": true, "unknown": 5, "d": "ab", "c": [1, "2"], "b": null, "a": "7"})");
  EXPECT_EQ(Example::from_json_dict(j), example());
  const std::string h = std::string(64, 'e');
  for (const std::string& text : {"0x" + h, "0X" + h, h}) {
    Json with_b = j;
    with_b["b"] = text;
    EXPECT_EQ(Example::from_json_dict(with_b).b, bytes32::from_hexstr(h)) << text;
  }
  EXPECT_EQ(WithDefaults::from_json_dict(Json::parse("{}")), WithDefaults{});
  // The parentheses round the braced value are needed because the preprocessor would otherwise
  // split the macro argument at its comma.
  EXPECT_EQ(WithDefaults::from_json_dict(Json::parse(R"({"stop": 9})")), (WithDefaults{uint32(0), uint32(9)}));
}

TEST(Streamable, ReportsJsonErrors) {
  struct Case {
    std::string json;
    std::function<void(const Json&)> build;
    std::string message;
  };
  auto example_from = [](const Json& j) { Example::from_json_dict(j); };
  auto outer_from = [](const Json& j) { Outer::from_json_dict(j); };
  // 62 digits make 31 bytes, one short of a bytes32.
  const std::string h62(62, '1');
  // A fault inside a field is reported with the offending JSON, its type, the target type and the
  // inner error. A fault in the outermost object has no such wrapping, as the missing-field and []
  // entries show. In the last entry Inner's own missing field is wrapped once, as the failure of
  // the inner field of Outer.
  const Case cases[] = {
      {R"({"a": 1, "b": null, "c": []})", example_from, "2 fields missing for Example: d, e"},
      {R"({"a": 1, "b": null, "c": [], "d": ""})", example_from, "1 field missing for Example: e"},
      {R"({"a": 1, "b": "0x)" + h62 + R"(", "c": [], "d": "", "e": true})", example_from,
       "Failed to convert \"0x" + h62 + "\" from type string to optional[bytes32]: ValueError: bad bytes32 "
       "initializer 0x" + h62},
      {R"({"a": 1.9, "b": null, "c": [], "d": "", "e": true})", example_from,
       "Failed to convert 1.9 from type number to uint32: ValueError: Value 1.9 is not an integer"},
      {R"({"a": 4294967296, "b": null, "c": [], "d": "", "e": true})", example_from,
       "Failed to convert 4294967296 from type number to uint32: ValueError: Value 4294967296 does not fit into "
       "uint32"},
      {R"({"a": 1, "b": 5, "c": [], "d": "", "e": true})", example_from,
       "Failed to convert 5 from type number to optional[bytes32]: InvalidTypeError: Invalid type: Expected string, "
       "Actual: number"},
      {R"({"a": 1, "b": null, "c": {}, "d": "", "e": true})", example_from,
       "Failed to convert {} from type object to list[uint8]: InvalidTypeError: Invalid type: Expected array, "
       "Actual: object"},
      {R"([])", example_from, "Invalid type: Expected object, Actual: array"},
      {R"({"inner": {"x": 1, "blob": ""}, "pair": [1], "items": [], "big": 0, "small": 0})", outer_from,
       "Failed to convert [1] from type array to tuple[uint8, bytes32]: InvalidSizeError: Invalid size: Expected 2, "
       "Actual: 1"},
      {R"({"inner": {"x": 1}, "pair": [1, "00"], "items": [], "big": 0, "small": 0})", outer_from,
       R"(Failed to convert {"x":1} from type object to Inner: ParameterMissingError: 1 field missing for Inner: blob)"},
  };
  for (const auto& c : cases) {
    try {
      c.build(Json::parse(c.json));
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const StreamableError& e) {
      EXPECT_EQ(e.what(), c.message) << c.json;
    }
  }
  EXPECT_THROW(Example::from_json_dict(Json::parse(R"({"a":1,"b":null,"c":[],"d":"","e":true})"))
                   .to_json_dict()
                   .at("missing"),
               ValueError);
}

// Every record type survives bytes -> record -> bytes and JSON -> record -> JSON.
template <class T>
class RoundTrip : public ::testing::Test {};

// Deliberately left without a body: a type added to RecordTypes without its own specialisation
// fails to build instead of being tested with some default value.
template <class T>
T sample();
template <>
Example sample<Example>() {
  return example();
}
template <>
Outer sample<Outer>() {
  // Uses the limits of the small integers: 65535, 255 and -32768.
  return Outer{Inner{uint16(65535), Bytes(3, 7)}, {uint8(255), bytes32()}, {std::nullopt}, uint128(5), int16(-32768)};
}
template <>
WithDefaults sample<WithDefaults>() {
  return WithDefaults{uint32(1), uint32(2)};
}
template <>
Empty sample<Empty>() {
  return Empty{};
}
template <>
WithStatus sample<WithStatus>() {
  return WithStatus{Status::PENDING, std::nullopt};
}
template <>
Signed sample<Signed>() {
  return Signed{Point96{}, {Inner{}, Inner{uint16(9), Bytes{1}}}, Empty{}};
}

using RecordTypes = ::testing::Types<Example, Outer, WithDefaults, Empty, Signed, WithStatus>;
TYPED_TEST_SUITE(RoundTrip, RecordTypes);

TYPED_TEST(RoundTrip, BytesAndJson) {
  const TypeParam v = sample<TypeParam>();
  const Bytes b = v.to_bytes();
  EXPECT_EQ(TypeParam::from_bytes(b).to_bytes(), b);
  const Json j = v.to_json_dict();
  // Goes through text and back, so it also covers what dump and parse do to the values; the next
  // check converts the same Json object directly.
  EXPECT_EQ(TypeParam::from_json_dict(Json::parse(j.dump())).to_json_dict(), j);
  EXPECT_EQ(TypeParam::from_json_dict(j), v);
  EXPECT_TRUE(streamable_fields_in_declaration_order<TypeParam>());
  // Two equal values must collapse into one entry, which needs the hash and operator== of the
  // record to agree.
  std::unordered_set<TypeParam> set{v, v};
  EXPECT_EQ(set.size(), 1u);
  // Every strict prefix of the encoding is refused.
  for (std::size_t n = 0; n < b.size(); ++n) {
    // Holds because a cut always leaves some field short of bytes. Empty encodes to nothing, so
    // this loop does not run for it.
    EXPECT_THROW(TypeParam::from_bytes(ByteSpan(b).first(n)), ValueError) << n;
  }
}

}  // namespace
}  // namespace morv
