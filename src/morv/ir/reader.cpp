/*
 * Turns text into typed IR nodes in two layers. A tokenizer walks the bytes, skips blanks and `;`
 * comments and hands out one token at a time with its character offset; the parser makes an atom
 * node of it or opens a list. Open lists wait on an explicit stack of frames, and a finished value
 * goes to the frame on top, which may finish in its turn. Tokens are views into the input, so the
 * text must stay alive while it is parsed.
 */
#include "morv/ir/reader.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morv/util/hex.hpp"
#include "morv/vm/int_encoding.hpp"

namespace morv::ir {

namespace {

// White space between tokens: the ASCII blanks, nothing else.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// UTF-8 continuation bytes have the top bits 10, so skipping them when counting gives one count
// per code point.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

struct Token {
  std::string_view text;
  std::int64_t offset;  // in characters
  std::size_t end;      // byte position after the token
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  std::optional<Token> next() {
    skip_trivia();
    if (pos_ >= s_.size()) return std::nullopt;
    const std::size_t start = pos_;
    const std::int64_t offset = chars_;
    const char c = s_[pos_];
    if (c == '(' || c == '.' || c == ')') {
      advance_to(pos_ + 1);
    } else if (c == '"' || c == '\'') {
      const std::size_t close = s_.find(c, start + 1);
      if (close == std::string_view::npos) {
        throw vm::SyntaxError(fmt::format("unterminated string starting at {}: {}", offset, s_.substr(start)));
      }
      advance_to(close + 1);
    } else {
      // Only white space or `)` ends a bare token, so `a(b`, `a;b` and `a.b` are one token each. A
      // leading `.` was split off above, so `.5` gives `.` and then `5`.
      std::size_t end = pos_;
      while (end < s_.size() && !is_space(s_[end]) && s_[end] != ')') ++end;
      advance_to(end);
    }
    return Token{s_.substr(start, pos_ - start), offset, pos_};
  }

  void skip_trivia() {
    for (;;) {
      std::size_t p = pos_;
      while (p < s_.size() && is_space(s_[p])) ++p;
      // A comment stops before its line break; the next round skips that break as white space and
      // may find another comment.
      if (p < s_.size() && s_[p] == ';') {
        while (p < s_.size() && s_[p] != '\n' && s_[p] != '\r') ++p;
        advance_to(p);
        continue;
      }
      advance_to(p);
      return;
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  void advance_to(std::size_t p) {
    // Both counters move together here, so every change of position must come through this method.
    // For a two-byte letter, a space and `x`, the `x` is at byte 3 but has offset 2.
    for (; pos_ < p; ++pos_) {
      if (!is_continuation(s_[pos_])) ++chars_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::int64_t chars_ = 0;
};

ByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool is_decimal(std::string_view t) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // A lone sign, like an empty token, is no number; `-` is read as a symbol.
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

NodePtr read_atom(Allocator& a, const Token& tok) {
  const std::string_view t = tok.text;
  if (is_decimal(t)) {
    // GMP's string parser takes a leading minus but no plus, so the plus is cut off first.
    const std::string digits(t[0] == '+' ? t.substr(1) : t);
    return ir_new(a, Type::INT, vm::new_int(a, mpz_class(digits, 10)), tok.offset);
  }
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    std::string digits(t.substr(2));
    // Hex digits pair up into bytes, so an odd count gets a zero in front: `0xabc` becomes the
    // bytes 0a bc.
    if (digits.size() % 2) digits.insert(digits.begin(), '0');
    const auto bytes = try_from_hex(digits);
    if (!bytes) throw vm::SyntaxError(fmt::format("invalid hex at {}: 0x{}", tok.offset, digits));
    return ir_new(a, Type::HEX, a.new_atom(*bytes), tok.offset);
  }
  if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'')) {
    if (t.back() != t[0]) throw vm::SyntaxError(fmt::format("unterminated string starting at {}: {}", tok.offset, t));
    const Type type = t[0] == '"' ? Type::DOUBLE_QUOTE : Type::SINGLE_QUOTE;
    // The quotes are dropped and there are no escapes: the first matching quote ends the string,
    // while the other kind may stand inside it.
    return ir_new(a, type, a.new_atom(text_bytes(t.substr(1, t.size() - 2))), tok.offset);
  }
  return ir_new(a, Type::SYMBOL, a.new_atom(text_bytes(t)), tok.offset);
}

// An open list: its elements so far (each with the offset of its first
// token), and its dotted tail once one is read.
struct Frame {
  std::int64_t open_offset;
  std::vector<std::pair<NodePtr, std::int64_t>> elements;
  bool dotted = false;
  std::int64_t dot_offset = 0;
};

// Conses from the last element back to the first, since each cons needs its finished rest. For `(a
// b)` the tail is a NULL node with offset 4, then come the cons for `b` with offset 3 and the one
// for `a` with offset 1.
NodePtr close_list(Allocator& a, const Frame& f, NodePtr tail) {
  NodePtr node = tail;
  for (auto it = f.elements.rbegin(); it != f.elements.rend(); ++it) node = ir_cons(a, it->first, node, it->second);
  return node;
}

}  // namespace

ReadResult read_ir_prefix(Allocator& a, std::string_view text) {
  Tokenizer tokens(text);
  auto next_in_list = [&] {
    std::optional<Token> t = tokens.next();
    if (!t) throw vm::SyntaxError("missing )");
    return *t;
  };
  std::optional<Token> first = tokens.next();
  if (!first) throw vm::SyntaxError("unexpected end of stream");
  Token t = *first;
  std::vector<Frame> stack;
  for (;;) {
    // `t` starts an expression.
    NodePtr value;
    std::int64_t value_offset = t.offset;
    if (t.text == "(") {
      stack.push_back(Frame{t.offset, {}});
      t = next_in_list();
      // `t` is now the first token of the first element, so the outer loop reads it; the frame
      // stays open.
      if (t.text != ")") continue;
      value = close_list(a, stack.back(), ir_new(a, Type::NULL_, vm::kNil, t.offset));
      value_offset = stack.back().open_offset;
      stack.pop_back();
    } else {
      value = read_atom(a, t);
    }
    // Hand the finished value to the enclosing lists until one needs more.
    for (;;) {
      // `t` is the value's last token here, the atom itself or the closing `)`, so its end is the
      // end of the whole expression.
      if (stack.empty()) return {value, t.end};
      Frame& f = stack.back();
      // The value just finished is the dotted tail. It becomes the end of the chain instead of an
      // element, and nothing but `)` may follow it.
      if (f.dotted) {
        t = next_in_list();
        if (t.text != ")") throw vm::SyntaxError(fmt::format("illegal dot expression at {}", f.dot_offset));
        value = close_list(a, f, value);
      } else {
        f.elements.emplace_back(value, value_offset);
        t = next_in_list();
        // A dot counts as one only after an element. The token behind it starts the tail, which
        // the outer loop reads before coming back to the dotted branch.
        if (t.text == ".") {
          f.dotted = true;
          f.dot_offset = t.offset;
          t = next_in_list();
          break;
        }
        if (t.text != ")") break;
        value = close_list(a, f, ir_new(a, Type::NULL_, vm::kNil, t.offset));
      }
      // Copied before the pop, which destroys the frame `f` refers to. The closed list is now the
      // value for the next frame down.
      value_offset = f.open_offset;
      stack.pop_back();
    }
  }
}

NodePtr read_ir(Allocator& a, std::string_view text) { return read_ir_prefix(a, text).node; }

bool only_trivia_after(std::string_view text, std::size_t pos) {
  Tokenizer tokens(text.substr(pos));
  tokens.skip_trivia();
  // The tokenizer saw only the part from `pos`, so its position is compared with the length of
  // that part. `pos` must not exceed the text's size, or `substr` throws.
  return tokens.pos() == text.size() - pos;
}

}  // namespace morv::ir
