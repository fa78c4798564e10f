#pragma once
// Puzzle descriptions (PuzzleInfo) and solver facts (Solver): JSON-shaped
// dictionaries that travel in offers and RPC (docs/puzzles.md, "Puzzle
// descriptions").
//
// A description has one dictionary per layer of a puzzle stack, outermost
// first, the next layer down under "also". Values are texts in
// puzzle-language notation ("0x" and hex, decimal integers, "()", a
// parenthesised program), nested dictionaries, lists, or programs. The raw
// values are kept as given (insertion order included), because they are
// written back into JSON and into other descriptions; reading a key decodes
// its value (decode_info_value).
//
// Descriptions come from outside (RPC JSON, offers): nesting is bounded
// (kMaxInfoDepth) when they are read from JSON, and texts are decoded by the
// VM's assembler, which is iterative. Immutable values; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morv/types/program.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/json.hpp"

namespace morv::puzzles {

// Deeper than any description the system makes (a few layers); bounds the
// work on descriptions from outside.
inline constexpr std::size_t kMaxInfoDepth = 32;

class InfoValue;
using InfoList = std::vector<InfoValue>;

// A dictionary of text keys in insertion order. Keys are unique.
class InfoMap {
 public:
  InfoMap() = default;
  const InfoValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key, else appends.
  void set(std::string key, InfoValue value);
  // Appends a key the caller knows to be new.
  void append(std::string key, InfoValue value);
  std::size_t size() const { return keys_.size(); }
  const std::string& key(std::size_t i) const { return keys_[i]; }
  const InfoValue& value(std::size_t i) const;

  friend bool operator==(const InfoMap&, const InfoMap&);

 private:
  std::vector<std::string> keys_;
  std::vector<InfoValue> values_;
};

// A raw value: text, dictionary, list or program.
class InfoValue {
 public:
  InfoValue(std::string text) : v_(std::move(text)) {}  // NOLINT: implicit by design
  InfoValue(const char* text) : v_(std::string(text)) {}  // NOLINT
  InfoValue(InfoMap map) : v_(std::move(map)) {}          // NOLINT
  InfoValue(InfoList list) : v_(std::move(list)) {}       // NOLINT
  InfoValue(Program program) : v_(std::move(program)) {}  // NOLINT

  const std::variant<std::string, InfoMap, InfoList, Program>& get() const { return v_; }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const InfoMap* map() const { return std::get_if<InfoMap>(&v_); }
  const InfoList* list() const { return std::get_if<InfoList>(&v_); }
  const Program* program() const { return std::get_if<Program>(&v_); }

  // Texts as strings, dictionaries as objects, lists as arrays, programs as
  // their puzzle-language text (which decodes back to the same program).
  Json to_json() const;
  // Strings, objects and arrays; ValueError for anything else (numbers,
  // booleans, null) and past kMaxInfoDepth levels.
  static InfoValue from_json(const Json& j);

  friend bool operator==(const InfoValue&, const InfoValue&);

 private:
  std::variant<std::string, InfoMap, InfoList, Program> v_;
};

// A missing key in a description or solver.
class InfoKeyError : public ValueError {
 public:
  using ValueError::ValueError;
};

enum class InfoKind { PUZZLE_INFO, SOLVER };

class DecodedValue;
using DecodedList = std::vector<DecodedValue>;

// A dictionary read from a description (kind PUZZLE_INFO) or a solver.
struct DecodedRecord {
  InfoKind kind;
  InfoMap info;
};

// What reading a key gives: a nested record, a list of decoded items, a
// program (a pair, or nil for "()"), UTF-8 text, an integer, or raw bytes.
class DecodedValue {
 public:
  using Variant = std::variant<DecodedRecord, DecodedList, Program, std::string, i128, Bytes>;
  DecodedValue(Variant v) : v_(std::move(v)) {}  // NOLINT

  const Variant& get() const { return v_; }
  const DecodedRecord* record() const { return std::get_if<DecodedRecord>(&v_); }
  const DecodedList* list() const { return std::get_if<DecodedList>(&v_); }
  const Program* program() const { return std::get_if<Program>(&v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const i128* integer() const { return std::get_if<i128>(&v_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&v_); }

  // The raw bytes; ValueError for any other kind. as_bytes32 also wants 32 of them.
  const Bytes& as_bytes() const;
  bytes32 as_bytes32() const;
  // The program; ValueError for any other kind.
  const Program& as_program() const;

 private:
  Variant v_;
};

// The decoding of a raw value read from a record of `kind`:
//   a dictionary becomes a record of the same kind (a description must have
//   "type"); a list the list of its decoded items; a program as it is;
//   "()" nil; any other text is assembled: a pair is a program, an atom is
//   text when type_for_atom calls it quoted text and the value does not begin
//   with "0x", an integer when it calls it an integer, else its raw bytes.
// ValueError (vm::SyntaxError is turned into one) for a text the assembler
// refuses.
DecodedValue decode_info_value(InfoKind kind, const InfoValue& value);

// A layer description: "type" (mandatory) and "also" (the layer below).
class PuzzleInfo {
 public:
  // ValueError "A type is required to initialize a puzzle driver" without "type".
  explicit PuzzleInfo(InfoMap info);
  // A JSON object (InfoValue::from_json).
  static PuzzleInfo from_json(const Json& j);
  Json to_json() const;

  const InfoMap& info() const { return info_; }
  // The raw "type" as text; ValueError when it is no text.
  const std::string& type() const;
  // The layer below, from the raw "also".
  std::optional<PuzzleInfo> also() const;
  bool contains(std::string_view key) const { return info_.contains(key); }
  // The decoded value; InfoKeyError when absent.
  DecodedValue operator[](std::string_view key) const;

  // Walks `types`, outermost first, consuming it: an empty list matches
  // when this layer has no "also"; otherwise this layer's type must equal
  // the first entry, which is removed, and the walk goes on with "also", or
  // with this same layer when there is none (so a list that repeats the
  // innermost type at its end still matches).
  bool check_type(std::vector<std::string>& types) const;

 private:
  InfoMap info_;
};

// Facts for solving a stack (the coin, its parent's spend, ring siblings).
class Solver {
 public:
  explicit Solver(InfoMap info = {}) : info_(std::move(info)) {}
  static Solver from_json(const Json& j);
  Json to_json() const;

  const InfoMap& info() const { return info_; }
  bool contains(std::string_view key) const { return info_.contains(key); }
  DecodedValue operator[](std::string_view key) const;

 private:
  InfoMap info_;
};

// One-sided equality: every key of `left` is in `right` with an equal
// decoded value (records compared the same way, one-sided, lists item by
// item). Keys only `right` has are not looked at; a missing key or a value
// that fails to decode makes them unequal.
bool matches_subset_of(const PuzzleInfo& left, const PuzzleInfo& right);
bool matches_subset_of(const Solver& left, const Solver& right);

}  // namespace morv::puzzles
