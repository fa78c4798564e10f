#pragma once
// Json: the one JSON value type of the project (records, RPC, daemon, files).
//
// - Objects keep their keys in insertion order; a repeated key in parsed text
//   keeps the position of its first occurrence and the value of its last.
// - Numbers are kept as their decimal text, so integers of any width (uint128,
//   int512) pass through exactly; integer fields read them with
//   as_int<uint64>() and the like, which refuse fractions and out-of-range
//   values instead of truncating.
// - parse() takes untrusted text: strict RFC 8259 grammar, strict UTF-8,
//   nesting bounded by JsonParseOptions::max_depth; every failure throws
//   JsonParseError (a ValueError), never undefined behaviour.
// - dump() writes compact text or indented text, keys in insertion order or
//   sorted.
//
// A value type; not synchronised (share const values only).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morv/util/errors.hpp"
#include "morv/util/int512.hpp"
#include "morv/util/ints.hpp"

namespace morv {

class Json;
struct JsonMember;
using JsonArray = std::vector<Json>;

class JsonParseError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A JSON number as its text. Integer numbers (no fraction, no exponent) are
// kept in canonical form: no leading zeros, no "-0".
class JsonNumber {
 public:
  // Validates `text` against the JSON number grammar; throws JsonParseError.
  static JsonNumber from_text(std::string_view text);
  template <detail::PlainInteger T>
  explicit JsonNumber(T v) : text_(detail::to_decimal(detail::widen(v))), integer_(true) {}
  explicit JsonNumber(double v);  // throws ValueError for NaN and infinities

  const std::string& text() const { return text_; }
  bool is_integer() const { return integer_; }
  double to_double() const;

  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;

 private:
  JsonNumber(std::string text, bool integer) : text_(std::move(text)), integer_(integer) {}
  std::string text_;
  bool integer_ = true;
};

// An object: members in insertion order. Lookups are linear, which is faster
// than hashing for the small objects records and RPC use.
class JsonObject {
 public:
  JsonObject() = default;
  JsonObject(std::initializer_list<JsonMember> members);

  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under `key`, appended as null when absent.
  Json& operator[](std::string_view key);
  // Replaces the value of an existing key in place, else appends.
  void set(std::string key, Json value);
  // Appends without looking for the key; the caller knows it is new (record
  // fields, keys already checked).
  void append(std::string key, Json value);
  bool erase(std::string_view key);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::vector<JsonMember>::const_iterator begin() const;
  std::vector<JsonMember>::const_iterator end() const;
  std::vector<JsonMember>::iterator begin();
  std::vector<JsonMember>::iterator end();

  friend bool operator==(const JsonObject&, const JsonObject&);

 private:
  std::vector<JsonMember> members_;
};

struct JsonParseOptions {
  // Deeper than any document the system exchanges; bounds the parser's
  // recursion on hostile input.
  static constexpr std::size_t kDefaultMaxDepth = 256;
  std::size_t max_depth = kDefaultMaxDepth;
};

struct JsonWriteOptions {
  int indent = -1;  // below 0: compact, one line, no blanks
  bool sort_keys = false;
};

class Json {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  Json() = default;
  Json(std::nullptr_t) {}                           // NOLINT
  Json(bool b) : v_(b) {}                           // NOLINT
  template <detail::PlainInteger T>
  Json(T v) : v_(JsonNumber(v)) {}                  // NOLINT
  template <class R>
  Json(FixedInt<R> v) : v_(JsonNumber(v.value())) {}  // NOLINT
  Json(const int512& v);                            // NOLINT
  Json(double v) : v_(JsonNumber(v)) {}             // NOLINT
  Json(JsonNumber n) : v_(std::move(n)) {}          // NOLINT
  Json(const char* s) : v_(std::string(s)) {}       // NOLINT
  Json(std::string s) : v_(std::move(s)) {}         // NOLINT
  Json(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Json(JsonArray a) : v_(std::move(a)) {}           // NOLINT
  Json(JsonObject o) : v_(std::move(o)) {}          // NOLINT

  static Json parse(std::string_view text, const JsonParseOptions& options = {});
  std::string dump(const JsonWriteOptions& options = {}) const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The kind as a word for messages: null, boolean, number, string, array, object.
  std::string_view kind_name() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Typed access; each throws ValueError when the value is of another kind.
  bool as_bool() const;
  const JsonNumber& as_number() const;
  const std::string& as_string() const;
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // A JSON integer, or decimal integer text, range-checked into T (a FixedInt
  // or int512). Fractional numbers are refused, never truncated.
  template <class T>
  T as_int() const {
    return T::from_text(integer_text());
  }

  // Object member access. The mutable form turns a null value into an empty
  // object first; at() throws ValueError when the key is absent.
  Json& operator[](std::string_view key);
  const Json& at(std::string_view key) const;
  const Json* find(std::string_view key) const;
  // Appends to an array, turning a null value into an empty array first.
  void push_back(Json v);

  friend bool operator==(const Json&, const Json&) = default;

 private:
  std::string_view integer_text() const;

  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

struct JsonMember {
  std::string key;
  Json value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

}  // namespace morv
