/*
 * Converts between program text and node trees. assemble pulls tokens from a Tokenizer one at a
 * time, turns words into atoms with read_atom and joins them into pairs as lists close.
 * disassemble walks a tree and writes it back, choosing a notation for each atom with
 * type_for_atom. Both keep open lists on an explicit vector, so deep nesting does not use the call
 * stack. Malformed text is reported as SyntaxError, with an offset in most messages.
 */
#include "morv/vm/text_form.hpp"

#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "morv/util/hex.hpp"
#include "morv/util/utf8.hpp"
#include "morv/vm/int_encoding.hpp"
#include "morv/vm/keywords.hpp"

namespace morv::vm {

namespace {

// Shortest printable atom shown as text; shorter ones are more often small
// numbers (65 is "A").
constexpr std::size_t kMinTextLength = 3;
// Longest atom shown as an integer: every uint64 amount fits in 9 bytes.
constexpr std::size_t kMaxIntLength = 9;

// Valid UTF-8 without control characters and without '"'.
bool is_printable_text(ByteSpan b) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      // A '"' inside the atom would end the written string early, since the Tokenizer knows no
      // escapes; such an atom is shown in another form.
      if (c < 0x20 || c == 0x7f || c == '"') return false;
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s.substr(i));
    // Zero means no valid sequence starts here, so the atom is not text.
    if (n == 0) return false;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
    if (c == 0xc2 && static_cast<std::uint8_t>(s[i + 1]) <= 0x9f) return false;
    i += n;
  }
  return true;
}

// A piece of the input and where it starts. The text is a view, so the input must outlive it, and
// it keeps its quotes, which lets read_atom tell "10" (bytes 31 30) from 10 (byte 0a).
struct Token {
  std::string_view text;
  std::size_t offset;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  std::optional<Token> next() {
    // Loops because blanks and ';' comments may alternate before the next token.
    for (;;) {
      while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ < s_.size() && s_[pos_] == ';') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
        continue;
      }
      break;
    }
    if (pos_ >= s_.size()) return std::nullopt;
    const std::size_t start = pos_;
    const char c = s_[pos_];
    if (c == '(' || c == '.' || c == ')') {
      ++pos_;
      return Token{s_.substr(start, 1), start};
    }
    if (c == '"' || c == '\'') {
      // The string ends at the next quote of the same kind, so each kind may contain the other.
      const std::size_t end = s_.find(c, start + 1);
      if (end == std::string_view::npos) {
        throw SyntaxError(fmt::format("unterminated string starting at {}: {}", start, s_.substr(start)));
      }
      pos_ = end + 1;
      return Token{s_.substr(start, pos_ - start), start};
    }
    while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != ')') ++pos_;
    // A bare word ends only at whitespace or ')'. So a.b is one token, while .5 gives "." and then
    // "5".
    return Token{s_.substr(start, pos_ - start), start};
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_decimal(std::string_view t) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // A lone sign is not a number, which leaves + and - to the keyword lookup.
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

NodePtr read_atom(Allocator& a, const Token& tok) {
  const std::string_view t = tok.text;
  if (is_decimal(t)) {
    // GMP does not accept a leading '+', so it is dropped; a '-' is passed on.
    const std::string digits(t[0] == '+' ? t.substr(1) : t);
    return new_int(a, mpz_class(digits, 10));
  }
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    std::string digits(t.substr(2));
    // An odd digit count gets a leading zero: 0x123 is read as the bytes 01 23.
    if (digits.size() % 2) digits.insert(digits.begin(), '0');
    const auto bytes = try_from_hex(digits);
    if (!bytes) throw SyntaxError(fmt::format("invalid hex at {}: 0x{}", tok.offset, digits));
    return a.new_atom(*bytes);
  }
  if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'')) {
    if (t.back() != t[0]) throw SyntaxError(fmt::format("unterminated string starting at {}: {}", tok.offset, t));
    const std::string_view body = t.substr(1, t.size() - 2);
    return a.new_atom({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  }
  // Keywords come after quoted strings, so a bare q becomes a one-byte opcode while "q" stays
  // text. A word that is no keyword stands for its own bytes.
  if (const auto opcode = keyword_to_atom(t)) return a.new_atom({&*opcode, 1});
  return a.new_atom({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
}

}  // namespace

// The order matters, as one atom can fit several forms: 61 62 63 is also the integer 6382179 but
// is shown as "abc". What fits neither text nor a short canonical integer becomes hex, which keeps
// its exact bytes.
Type type_for_atom(ByteSpan atom) {
  if (atom.empty()) return Type::NULL_;
  if (atom.size() >= kMinTextLength && is_printable_text(atom)) return Type::QUOTES;
  if (atom.size() <= kMaxIntLength && is_canonical_int(atom)) return Type::INT;
  return Type::HEX;
}

NodePtr assemble(Allocator& a, std::string_view text) {
  // One open list: the items before the dot, then the tail after it. Without a dot the tail stays
  // nil, giving a proper list.
  struct Frame {
    std::vector<NodePtr> items;
    NodePtr tail = kNil;
    std::size_t dot_offset = 0;
    bool dotted = false;
    bool have_tail = false;
  };
  Tokenizer tokens(text);
  std::vector<Frame> stack;
  for (;;) {
    const std::optional<Token> tok = tokens.next();
    if (!tok) throw SyntaxError(stack.empty() ? "unexpected end of stream" : "missing )");
    NodePtr value;
    // Only one value may follow a dot, so after the tail nothing but ")" is accepted.
    if (!stack.empty() && stack.back().have_tail && tok->text != ")") {
      throw SyntaxError(fmt::format("illegal dot expression at {}", stack.back().dot_offset));
    }
    if (tok->text == "(") {
      stack.emplace_back();
      continue;
    }
    if (!stack.empty() && tok->text == ")") {
      Frame& f = stack.back();
      if (f.dotted && !f.have_tail) throw SyntaxError(fmt::format("illegal dot expression at {}", f.dot_offset));
      value = f.tail;
      // Pairs are built from the last item back, since each needs its rest first: (1 2 3) makes
      // (3), then (2 3), then (1 2 3). For (1 . 2) the fold starts from the tail 2.
      for (auto it = f.items.rbegin(); it != f.items.rend(); ++it) value = a.new_pair(*it, value);
      stack.pop_back();
    } else if (!stack.empty() && tok->text == "." && !stack.back().items.empty() && !stack.back().dotted) {
      stack.back().dotted = true;
      stack.back().dot_offset = tok->offset;
      continue;
    } else {
      value = read_atom(a, *tok);
    }
    // With no list open the value is the whole result, and later text is not read.
    if (stack.empty()) return value;
    Frame& f = stack.back();
    if (f.dotted) {
      f.tail = value;
      f.have_tail = true;
    } else {
      f.items.push_back(value);
    }
  }
}

namespace {

void write_atom(ByteSpan atom, bool operator_position, AtomNames names, std::string& out) {
  // Names apply only at the head of a list, so in (+ 2 5) the 2 stays a number even if it is also
  // an opcode.
  if (operator_position && names) {
    if (const auto name = names(atom)) {
      out += *name;
      return;
    }
  }
  switch (type_for_atom(atom)) {
    case Type::NULL_:
      out += "()";
      break;
    case Type::QUOTES:
      out += '"';
      out.append(reinterpret_cast<const char*>(atom.data()), atom.size());
      out += '"';
      break;
    case Type::INT:
      out += int_from_bytes(atom).get_str(10);
      break;
    default:
      out += "0x";
      out += to_hex(atom);
      break;
  }
}

std::optional<std::string_view> keyword_names(ByteSpan atom) { return keyword_from_atom(atom); }

}  // namespace

std::string disassemble(const Allocator& a, NodePtr node, bool keywords) {
  return disassemble(a, node, keywords ? &keyword_names : nullptr);
}

std::string disassemble(const Allocator& a, NodePtr node, AtomNames names) {
  static constexpr std::uint8_t kQuoteAtom[] = {op::kQuote};
  // The special form for quotes is used only if this name table calls the quote atom "q".
  const bool quote_form = names && names(ByteSpan(kQuoteAtom)) == std::optional<std::string_view>("q");
  std::string out;
  // Each frame is an open list: the part not yet written, and whether its
  // next element is the first.
  struct Frame {
    NodePtr rest;
    bool first;
    bool close_only;  // only the closing parenthesis is left to write
  };
  std::vector<Frame> stack;
  // Writes an atom, or opens a list and leaves the rest to the loop below.
  auto emit = [&](NodePtr n, bool operator_position) {
    for (;;) {
      if (n.is_atom()) {
        write_atom(a.atom(n), operator_position, names, out);
        return;
      }
      const NodePtr head = a.first(n);
      const NodePtr tail = a.rest(n);
      if (quote_form && head.is_atom() && a.atom_len(head) == 1 && a.atom(head)[0] == op::kQuote && tail.is_pair()) {
        // Quoted code keeps its own operator position: (q . (+ 2 5)).
        out += "(q . ";
        // This frame waits below the quoted list and writes the outer ")" once that list has
        // closed.
        stack.push_back({kNil, false, true});
        n = tail;
        operator_position = false;
        continue;
      }
      out += '(';
      stack.push_back({n, true, false});
      return;
    }
  };
  emit(node, false);
  while (!stack.empty()) {
    // A copy, because the entry is overwritten, and emit may grow the vector, while f is still in
    // use.
    const Frame f = stack.back();
    if (f.close_only) {
      out += ')';
      stack.pop_back();
      continue;
    }
    if (f.rest.is_pair()) {
      if (!f.first) out += ' ';
      // Advance before emitting: emit may push a nested list on top, and this one must resume at
      // its next element afterwards.
      stack.back() = {a.rest(f.rest), false, false};
      emit(a.first(f.rest), f.first);
      continue;
    }
    // An empty atom ends a proper list and is not written; another atom is the tail of a dotted
    // one, as in (1 . 2).
    if (a.atom_len(f.rest) != 0) {
      out += " . ";
      write_atom(a.atom(f.rest), false, names, out);
    }
    out += ')';
    stack.pop_back();
  }
  return out;
}

}  // namespace morv::vm
