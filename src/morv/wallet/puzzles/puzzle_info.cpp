/*
 * Turns JSON into raw description and solver trees, writes them back, and decodes or compares
 * their values on demand. Incoming JSON becomes InfoMap and InfoValue trees through
 * value_from_json. Reading a key goes through lookup and decode_info_value, which assembles texts
 * in decode_text. Decoded results are not stored, so reading a key twice decodes it twice, while
 * to_json works from the raw values. Subset matching decodes both sides first, so it compares
 * meanings rather than spellings.
 */
#include "morv/wallet/puzzles/puzzle_info.hpp"

#include <algorithm>

#include "morv/vm/allocator.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/wallet/puzzles/int128_atom.hpp"

namespace morv::puzzles {

// Linear search; the position in keys_ is also the position in values_, so the two vectors must
// grow together. The pointer leads into values_ and may dangle after a later set or append.
const InfoValue* InfoMap::find(std::string_view key) const {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  return it == keys_.end() ? nullptr : &values_[static_cast<std::size_t>(it - keys_.begin())];
}

void InfoMap::set(std::string key, InfoValue value) {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it != keys_.end()) {
    // Replacing in place keeps the key's position, and so the order in which the map is written
    // out.
    values_[static_cast<std::size_t>(it - keys_.begin())] = std::move(value);
    return;
  }
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
}

void InfoMap::append(std::string key, InfoValue value) {
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
}

const InfoValue& InfoMap::value(std::size_t i) const { return values_[i]; }

// Compares raw values and key order: "0x0A" and "0x0a" differ here although they decode to the
// same atom.
bool operator==(const InfoMap& a, const InfoMap& b) { return a.keys_ == b.keys_ && a.values_ == b.values_; }

bool operator==(const InfoValue& a, const InfoValue& b) { return a.v_ == b.v_; }

namespace {

std::string program_text(const Program& p) { return vm::disassemble(p.arena(), p.node()); }

Json value_to_json(const InfoValue& v);

Json map_to_json(const InfoMap& m) {
  JsonObject o;
  for (std::size_t i = 0; i < m.size(); ++i) o.append(m.key(i), value_to_json(m.value(i)));
  return o;
}

Json value_to_json(const InfoValue& v) {
  if (const auto* t = v.text()) return *t;
  if (const auto* m = v.map()) return map_to_json(*m);
  if (const auto* l = v.list()) {
    JsonArray a;
    for (const InfoValue& item : *l) a.push_back(value_to_json(item));
    return a;
  }
  return program_text(*v.program());
}

InfoValue value_from_json(const Json& j, std::size_t depth) {
  // The top value has depth 0, so depth 32 is still read and 33 throws, even for a plain text.
  // This also bounds the recursion here.
  if (depth > kMaxInfoDepth) throw ValueError("puzzle description nested too deeply");
  switch (j.kind()) {
    case Json::Kind::string:
      return j.as_string();
    case Json::Kind::object: {
      // A JSON object's keys are unique (the parser keeps the last of a
      // repeated key), so they are appended without a search.
      InfoMap m;
      for (const JsonMember& member : j.as_object()) m.append(member.key, value_from_json(member.value, depth + 1));
      return m;
    }
    case Json::Kind::array: {
      InfoList l;
      for (const Json& item : j.as_array()) l.push_back(value_from_json(item, depth + 1));
      return l;
    }
    default:
      throw ValueError("a puzzle description value must be a text, an object or a list, not " +
                       std::string(j.kind_name()));
  }
}

InfoMap map_from_json(const Json& j) {
  if (!j.is_object()) throw ValueError("a puzzle description must be an object");
  InfoValue v = value_from_json(j, 0);
  // The object check above guarantees a map, so the pointer is not null.
  return *v.map();
}

const InfoValue& lookup(const InfoMap& info, std::string_view key) {
  const InfoValue* v = info.find(key);
  if (!v) throw InfoKeyError("missing key '" + std::string(key) + "'");
  return *v;
}

DecodedValue decode_text(const std::string& text) {
  // Handled before assembly, because nil is an atom and would otherwise reach the atom cases below
  // instead of coming back as a program.
  if (text == "()") return DecodedValue(Program());
  auto arena = std::make_shared<vm::Allocator>();
  vm::NodePtr node;
  try {
    node = vm::assemble(*arena, text);
  } catch (const vm::SyntaxError& e) {
    throw ValueError(std::string("cannot read puzzle description value: ") + e.what());
  }
  Program p(std::move(arena), node);
  if (p.listp()) return DecodedValue(p);
  const ByteSpan atom = p.as_atom();
  const vm::Type type = vm::type_for_atom(atom);
  // Keeps printable hex as bytes: "0x68656c6c6f" spells "hello" but must not become text. The
  // prefix does not override INT, so a hex text whose atom counts as an integer still decodes to
  // one.
  const bool hex_text = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (type == vm::Type::QUOTES && !hex_text) return DecodedValue(std::string(atom.begin(), atom.end()));
  if (type == vm::Type::INT) return DecodedValue(int128_from_atom(atom));  // INT atoms have at most 9 bytes
  return DecodedValue(Bytes(atom.begin(), atom.end()));
}

bool decoded_equal(const DecodedValue& a, const DecodedValue& b);

// Loops over left only, so {type} matches {type, tail} but not the reverse, and an empty left
// matches any right. Both values are decoded before comparing, so even identical texts count as
// unequal when they cannot be decoded.
bool map_matches(InfoKind kind, const InfoMap& left, const InfoMap& right) {
  try {
    for (std::size_t i = 0; i < left.size(); ++i) {
      const InfoValue* other = right.find(left.key(i));
      if (!other) return false;
      if (!decoded_equal(decode_info_value(kind, left.value(i)), decode_info_value(kind, *other))) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool decoded_equal(const DecodedValue& a, const DecodedValue& b) {
  // Equal indexes guarantee that the matching accessor on b is not null in every branch below. It
  // also means that text never equals bytes, even over the same atom.
  if (a.get().index() != b.get().index()) return false;
  if (const auto* r = a.record()) return map_matches(r->kind, r->info, b.record()->info);
  if (const auto* l = a.list()) {
    const DecodedList& other = *b.list();
    if (l->size() != other.size()) return false;
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (!decoded_equal((*l)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* p = a.program()) return *p == *b.program();
  if (const auto* t = a.text()) return *t == *b.text();
  if (const auto* n = a.integer()) return *n == *b.integer();
  return *a.bytes() == *b.bytes();
}

}  // namespace

Json InfoValue::to_json() const { return value_to_json(*this); }

InfoValue InfoValue::from_json(const Json& j) { return value_from_json(j, 0); }

// Does not convert between kinds, so a value decoded as an integer or text throws. The reference
// points into this object: keep the result of operator[] in a variable while using it.
const Bytes& DecodedValue::as_bytes() const {
  const Bytes* b = bytes();
  if (!b) throw ValueError("expected bytes in a puzzle description");
  return *b;
}

bytes32 DecodedValue::as_bytes32() const {
  const Bytes& b = as_bytes();
  if (b.size() != 32) throw ValueError("expected 32 bytes in a puzzle description, got " + std::to_string(b.size()));
  return bytes32::from_bytes(b);
}

const Program& DecodedValue::as_program() const {
  const Program* p = program();
  if (!p) throw ValueError("expected a program in a puzzle description");
  return *p;
}

DecodedValue decode_info_value(InfoKind kind, const InfoValue& value) {
  if (const auto* m = value.map()) {
    // Built only for the constructor's check and then dropped. Dictionaries nested deeper are
    // checked when they are read in turn.
    if (kind == InfoKind::PUZZLE_INFO) (void)PuzzleInfo(*m);  // "type" is required
    return DecodedValue(DecodedRecord{kind, *m});
  }
  if (const auto* l = value.list()) {
    DecodedList items;
    items.reserve(l->size());
    // Items are decoded at once, so one bad item makes the whole list throw.
    for (const InfoValue& item : *l) items.push_back(decode_info_value(kind, item));
    return DecodedValue(std::move(items));
  }
  if (const auto* p = value.program()) return DecodedValue(*p);
  return decode_text(*value.text());
}

PuzzleInfo::PuzzleInfo(InfoMap info) : info_(std::move(info)) {
  // Checks presence only; a "type" that is not a text is refused later, by type().
  if (!info_.contains("type")) throw ValueError("A type is required to initialize a puzzle driver");
}

PuzzleInfo PuzzleInfo::from_json(const Json& j) { return PuzzleInfo(map_from_json(j)); }

Json PuzzleInfo::to_json() const { return map_to_json(info_); }

const std::string& PuzzleInfo::type() const {
  const std::string* t = lookup(info_, "type").text();
  if (!t) throw ValueError("the type of a puzzle description must be a text");
  return *t;
}

// Returns a copy of the lower layer, and throws if that layer has no "type" of its own.
std::optional<PuzzleInfo> PuzzleInfo::also() const {
  const InfoValue* v = info_.find("also");
  if (!v) return std::nullopt;
  const InfoMap* m = v->map();
  if (!m) throw ValueError("'also' of a puzzle description must be a dictionary");
  return PuzzleInfo(*m);
}

DecodedValue PuzzleInfo::operator[](std::string_view key) const {
  return decode_info_value(InfoKind::PUZZLE_INFO, lookup(info_, key));
}

// Each turn removes one entry, so the walk ends. With layer a over b, {a, b} is emptied and
// matches; {a, c} returns false with {c} left in the caller's list.
bool PuzzleInfo::check_type(std::vector<std::string>& types) const {
  const PuzzleInfo* layer = this;
  std::optional<PuzzleInfo> below;
  for (;;) {
    if (types.empty()) return !layer->contains("also");
    if (layer->type() != types.front()) return false;
    types.erase(types.begin());
    if (layer->contains("also")) {
      // layer may point into below, but also() finishes its copy before the assignment replaces
      // the old value.
      below = layer->also();
      layer = &*below;
    }
  }
}

Solver Solver::from_json(const Json& j) { return Solver(map_from_json(j)); }

Json Solver::to_json() const { return map_to_json(info_); }

DecodedValue Solver::operator[](std::string_view key) const {
  return decode_info_value(InfoKind::SOLVER, lookup(info_, key));
}

bool matches_subset_of(const PuzzleInfo& left, const PuzzleInfo& right) {
  return map_matches(InfoKind::PUZZLE_INFO, left.info(), right.info());
}

bool matches_subset_of(const Solver& left, const Solver& right) {
  return map_matches(InfoKind::SOLVER, left.info(), right.info());
}

}  // namespace morv::puzzles
