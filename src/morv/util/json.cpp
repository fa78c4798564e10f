/*
 * Converts between JSON text and Json values. Json::parse runs a recursive-descent Parser whose
 * methods share one byte offset: each value method starts with the offset on the first character
 * of its value and leaves it just past the last. Json::dump walks the finished tree the other way,
 * with write_value appending to a single string. The number grammar lives in scan_number, used
 * both by the parser and by JsonNumber::from_text, so a number built from text obeys the same
 * rules as one met inside a document. Accessors check the kind first and throw ValueError on a
 * mismatch.
 */
#include "morv/util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "morv/util/utf8.hpp"

namespace morv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks `text` against the JSON number grammar
//   -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// and returns its length, or 0 when it does not start with a number. Sets
// `integer` when there is neither fraction nor exponent.
std::size_t scan_number(std::string_view text, bool& integer) {
  std::size_t i = 0, n = text.size();
  integer = true;
  if (i < n && text[i] == '-') ++i;
  if (i >= n || !is_digit(text[i])) return 0;
  // A leading zero ends the integer part. For "012" the result is 1, which from_text rejects
  // because the size is 3, while the parser goes on at the '1' and fails there.
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    integer = false;
    ++i;
    // A point with no digit after it spoils the whole number: "1." gives 0, not the length of the
    // "1" before it. The exponent below follows the same rule, so "1e+" gives 0 as well.
    if (i >= n || !is_digit(text[i])) return 0;
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !is_digit(text[i])) return 0;
    while (i < n && is_digit(text[i])) ++i;
  }
  return i;
}

// Picks one to four bytes by the size of `cp`: the first byte carries the length mark and the top
// bits, each later one six more bits under 0x80. U+20AC becomes E2 82 AC. Surrogates are not
// checked here; parse_string has ruled them out before the call.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Good for one document: the offset is not reset after a parse. It holds a view of the text and a
// reference to the options, so both must outlive it.
class Parser {
 public:
  Parser(std::string_view text, const JsonParseOptions& options) : s_(text), options_(options) {}

  Json parse_document() {
    skip_ws();
    Json v = parse_value(0);
    skip_ws();
    // Without this check, "1 2" would be accepted as 1; it fails at offset 2 instead.
    if (i_ != s_.size()) fail("unexpected text after the value");
    return v;
  }

 private:
  // Reports the offset as it stands at the call, so whether a caller fails before or after
  // advancing decides which byte the message points to.
  [[noreturn]] void fail(const std::string& what) const {
    throw JsonParseError("invalid JSON at offset " + std::to_string(i_) + ": " + what);
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Moves the offset only on a full match; near the end of the text substr yields a shorter piece,
  // which cannot match. What follows the word is not examined: in "truex" the 'x' is left for the
  // caller to reject.
  bool consume_literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // `depth` counts the containers already open around this value, so only '{' and '[' raise it.
  // White space must have been skipped before the call. A literal that does not match leaves the
  // switch by break and ends in the failure at the bottom.
  Json parse_value(std::size_t depth) {
    if (i_ >= s_.size()) fail("unexpected end of text");
    char c = s_[i_];
    switch (c) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case '"': return Json(parse_string());
      case 't':
        if (consume_literal("true")) return Json(true);
        break;
      case 'f':
        if (consume_literal("false")) return Json(false);
        break;
      case 'n':
        if (consume_literal("null")) return Json(nullptr);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          bool integer = false;
          std::size_t n = scan_number(s_.substr(i_), integer);
          if (n == 0) fail("malformed number");
          JsonNumber num = JsonNumber::from_text(s_.substr(i_, n));
          // Advances by the scanned length, not by the length of the stored text, which can
          // differ: "-0" takes two characters but is stored as "0".
          i_ += n;
          return Json(std::move(num));
        }
    }
    fail("unexpected character");
  }

  // The outermost container has depth 1, so a limit of 256 admits 256 nested containers and
  // refuses the next, and a limit of 0 leaves only scalars. Both container methods call this
  // before anything else, which stops the recursion before it grows further.
  void enter(std::size_t depth) {
    if (depth > options_.max_depth) fail("nesting deeper than " + std::to_string(options_.max_depth));
  }

  Json parse_array(std::size_t depth) {
    enter(depth);
    ++i_;  // [
    JsonArray out;
    skip_ws();
    // The empty array is handled apart because the loop demands a value on each round. That is
    // also why "[1,]" fails: after the comma, parse_value meets ']' and finds no value.
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Json(std::move(out));
    }
    for (;;) {
      skip_ws();
      out.push_back(parse_value(depth));
      skip_ws();
      if (i_ >= s_.size()) fail("unterminated array");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return Json(std::move(out));
      }
      fail("expected ',' or ']'");
    }
  }

  Json parse_object(std::size_t depth) {
    enter(depth);
    ++i_;  // {
    JsonObject out;
    // Where each key sits, so that repeated keys are found in constant time:
    // a linear search per key would make a wide hostile object quadratic.
    std::unordered_map<std::string, std::size_t> index;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Json(std::move(out));
    }
    for (;;) {
      skip_ws();
      // Also catches a trailing comma, since '}' straight after ',' is not a key.
      if (i_ >= s_.size() || s_[i_] != '"') fail("expected a key");
      std::string key = parse_string();
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("expected ':'");
      ++i_;
      skip_ws();
      Json value = parse_value(depth);
      // out.size() is read before the append, so it is the position a new member is about to take.
      // Members are only added during the parse, so stored positions stay right. For
      // {"a":1,"b":2,"a":3} the second "a" finds position 0 and overwrites it, giving a=3, b=2.
      auto [it, fresh] = index.try_emplace(key, out.size());
      if (fresh) {
        out.append(std::move(key), std::move(value));
      } else {
        (out.begin() + static_cast<std::ptrdiff_t>(it->second))->value = std::move(value);
      }
      skip_ws();
      if (i_ >= s_.size()) fail("unterminated object");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return Json(std::move(out));
      }
      fail("expected ',' or '}'");
    }
  }

  std::uint32_t parse_hex4() {
    // The subtraction cannot wrap, because the offset never passes the end of the text.
    if (s_.size() - i_ < 4) fail("short \\u escape");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (is_digit(c)) v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else fail("bad \\u escape");
    }
    return v;
  }

  // Expects the offset on the opening quote. Returns a decoded copy rather than a view, since an
  // escape and the bytes it stands for differ in length.
  std::string parse_string() {
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail("unterminated string");
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fail the
      // control character test below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail("control character in string");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) fail("unterminated string");
        char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp = parse_hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!consume_literal("\\u")) fail("lone surrogate");
              std::uint32_t lo = parse_hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail("lone surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail("lone surrogate");
            }
            append_utf8(out, cp);
            break;
          }
          default: fail("bad escape");
        }
        continue;
      }
      // Takes a whole sequence at a time, plain ASCII included, so a multi-byte character is never
      // split.
      std::size_t n = utf8_sequence_length(s_.substr(i_));
      if (n == 0) fail("invalid UTF-8");
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  std::string_view s_;
  const JsonParseOptions& options_;
  std::size_t i_ = 0;
};

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  // Writes what follows the last escape, or the whole string if there was none. When the string
  // ends in an escape, `run` equals the size and substr gives an empty piece.
  out.append(s.substr(run));
  out.push_back('"');
}

void write_value(std::string& out, const Json& v, const JsonWriteOptions& o, int level);

void newline(std::string& out, const JsonWriteOptions& o, int level) {
  // Must come before the casts below, where a negative indent would turn into a huge count. An
  // indent of 0 still breaks lines, just without blanks; an indent of 2 at level 2 gives four.
  if (o.indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(o.indent) * static_cast<std::size_t>(level), ' ');
}

void write_value(std::string& out, const Json& v, const JsonWriteOptions& o, int level) {
  switch (v.kind()) {
    case Json::Kind::null: out += "null"; return;
    case Json::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    // Copies the stored text, so wide integers and the original spelling of fractions survive a
    // round trip.
    case Json::Kind::number: out += v.as_number().text(); return;
    case Json::Kind::string: write_string(out, v.as_string()); return;
    case Json::Kind::array: {
      const JsonArray& a = v.as_array();
      out.push_back('[');
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (k) out.push_back(',');
        newline(out, o, level + 1);
        write_value(out, a[k], o, level + 1);
      }
      // Puts the closing bracket on its own line at the outer level; an empty array skips this and
      // stays "[]" even when indenting.
      if (!a.empty()) newline(out, o, level);
      out.push_back(']');
      return;
    }
    case Json::Kind::object: {
      const JsonObject& obj = v.as_object();
      auto write_member = [&](const JsonMember& m, bool first) {
        if (!first) out.push_back(',');
        newline(out, o, level + 1);
        write_string(out, m.key);
        out += o.indent < 0 ? ":" : ": ";
        write_value(out, m.value, o, level + 1);
      };
      out.push_back('{');
      // Sorts pointers, leaving the object itself in insertion order. Keys compare byte by byte,
      // so "Z" comes before "a". The sort is stable because append can leave equal keys in an
      // object, and those then keep their relative order.
      if (o.sort_keys) {
        std::vector<const JsonMember*> members;
        members.reserve(obj.size());
        for (const JsonMember& m : obj) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
        for (std::size_t k = 0; k < members.size(); ++k) write_member(*members[k], k == 0);
      } else {
        bool first = true;
        for (const JsonMember& m : obj) {
          write_member(m, first);
          first = false;
        }
      }
      if (!obj.empty()) newline(out, o, level);
      out.push_back('}');
      return;
    }
  }
}

[[noreturn]] void wrong_kind(const Json& v, std::string_view wanted) {
  throw ValueError("JSON " + std::string(v.kind_name()) + " where " + std::string(wanted) + " was expected");
}

}  // namespace

JsonNumber JsonNumber::from_text(std::string_view text) {
  bool integer = false;
  // The test for empty text is needed on its own: scan_number returns 0 for it, which would equal
  // the size and pass.
  if (text.empty() || scan_number(text, integer) != text.size()) {
    throw JsonParseError("invalid JSON number '" + std::string(text) + "'");
  }
  // Makes equal integers equal as text, which operator== relies on. "-0.0" is not an integer and
  // keeps its sign.
  if (integer && text == "-0") return JsonNumber("0", true);
  return JsonNumber(std::string(text), integer);
}

JsonNumber::JsonNumber(double v) {
  if (!std::isfinite(v)) throw ValueError("JSON has no form for " + fmt::format("{}", v));
  // Yields the shortest digits that read back as the same double; 2.0 comes out as "2" and is
  // stored as "2.0".
  text_ = fmt::format("{}", v);
  // Keep a fraction mark so the number reads back as a fractional one.
  if (text_.find_first_of(".eE") == std::string::npos) text_ += ".0";
  integer_ = false;
}

// Can lose precision: integers beyond 2^53 may be rounded, and a number too large for a double,
// such as 1e999, comes back as infinity without an exception.
double JsonNumber::to_double() const { return std::strtod(text_.c_str(), nullptr); }

// Goes through set, so a key listed twice keeps its first position and takes the last value, as in
// parsed text.
JsonObject::JsonObject(std::initializer_list<JsonMember> members) {
  for (const JsonMember& m : members) set(m.key, m.value);
}

// Returns the first match, or nullptr. The pointer leads into the member vector, so adding or
// erasing members can invalidate it.
const Json* JsonObject::find(std::string_view key) const {
  for (const JsonMember& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Json* JsonObject::find(std::string_view key) {
  return const_cast<Json*>(std::as_const(*this).find(key));
}

// The reference holds only until members are added or erased; do not keep it across another
// insertion.
Json& JsonObject::operator[](std::string_view key) {
  if (Json* v = find(key)) return *v;
  members_.push_back(JsonMember{std::string(key), Json()});
  return members_.back().value;
}

// A key that is already present would be stored a second time, and find would go on returning the
// earlier member.
void JsonObject::append(std::string key, Json value) { members_.push_back(JsonMember{std::move(key), std::move(value)}); }

void JsonObject::set(std::string key, Json value) {
  if (Json* v = find(key)) {
    *v = std::move(value);
  } else {
    members_.push_back(JsonMember{std::move(key), std::move(value)});
  }
}

// Removes the first match only. Later members move down one place, so their order is kept.
bool JsonObject::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const JsonMember& m) { return m.key == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

std::vector<JsonMember>::const_iterator JsonObject::begin() const { return members_.begin(); }
std::vector<JsonMember>::const_iterator JsonObject::end() const { return members_.end(); }
// Mutable iterators let the parser overwrite a value by position. Changing a key through them
// bypasses the search that set makes for an existing one.
std::vector<JsonMember>::iterator JsonObject::begin() { return members_.begin(); }
std::vector<JsonMember>::iterator JsonObject::end() { return members_.end(); }

// Order matters: {"a":1,"b":2} and {"b":2,"a":1} are unequal. Numbers inside compare by their
// text, so 1.0 differs from 1.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

Json::Json(const int512& v) : v_(JsonNumber::from_text(v.to_string())) {}

// The result owns its strings and number texts, so `text` may go away after the call.
Json Json::parse(std::string_view text, const JsonParseOptions& options) {
  return Parser(text, options).parse_document();
}

std::string Json::dump(const JsonWriteOptions& options) const {
  std::string out;
  write_value(out, *this, options, 0);
  return out;
}

std::string_view Json::kind_name() const {
  // Indexed by the active alternative, so the order must match both the variant and Kind; a new
  // kind has to go into all three at the same place.
  static constexpr std::string_view names[] = {"null", "boolean", "number", "string", "array", "object"};
  return names[v_.index()];
}

// Like the accessors below, checks the kind before std::get, so that callers see a ValueError
// naming both kinds instead of std::bad_variant_access.
bool Json::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "a boolean");
  return std::get<bool>(v_);
}
const JsonNumber& Json::as_number() const {
  if (!is_number()) wrong_kind(*this, "a number");
  return std::get<JsonNumber>(v_);
}
const std::string& Json::as_string() const {
  if (!is_string()) wrong_kind(*this, "a string");
  return std::get<std::string>(v_);
}
const JsonArray& Json::as_array() const {
  if (!is_array()) wrong_kind(*this, "an array");
  return std::get<JsonArray>(v_);
}
JsonArray& Json::as_array() {
  if (!is_array()) wrong_kind(*this, "an array");
  return std::get<JsonArray>(v_);
}
const JsonObject& Json::as_object() const {
  if (!is_object()) wrong_kind(*this, "an object");
  return std::get<JsonObject>(v_);
}
JsonObject& Json::as_object() {
  if (!is_object()) wrong_kind(*this, "an object");
  return std::get<JsonObject>(v_);
}

// Serves as_int. A string is passed on unchecked, leaving its validation to T::from_text, while a
// number must be free of fraction and exponent: 1.0 and 1e3 are refused. The view points into this
// value and is valid only while it is unchanged.
std::string_view Json::integer_text() const {
  if (is_string()) return std::get<std::string>(v_);
  if (!is_number()) wrong_kind(*this, "an integer");
  const JsonNumber& n = std::get<JsonNumber>(v_);
  if (!n.is_integer()) throw ValueError("Value " + n.text() + " is not an integer");
  return n.text();
}

Json& Json::operator[](std::string_view key) {
  // Only null is converted; other kinds that are not objects throw in as_object. On a null value,
  // j["a"]["b"] therefore creates both levels.
  if (is_null()) v_ = JsonObject();
  return as_object()[key];
}

const Json& Json::at(std::string_view key) const {
  const Json* v = as_object().find(key);
  if (!v) throw ValueError("JSON object has no key '" + std::string(key) + "'");
  return *v;
}

// nullptr means that the key is absent; a value that is not an object throws instead.
const Json* Json::find(std::string_view key) const { return as_object().find(key); }

void Json::push_back(Json v) {
  if (is_null()) v_ = JsonArray();
  as_array().push_back(std::move(v));
}

}  // namespace morv
