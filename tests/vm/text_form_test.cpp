/*
 * Runs tables of program text through assemble and disassemble and compares the results in exact
 * form. Text becomes nodes in an Allocator, which are checked as serialized hex or written out
 * again and reassembled. Bad text must throw a SyntaxError with the exact message, and
 * type_for_atom is tested on raw bytes because it decides how an atom may be shown.
 */
#include "morv/vm/text_form.hpp"

#include <gtest/gtest.h>

#include "morv/util/hex.hpp"
#include "morv/vm/serialize.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv::vm {
namespace {

// The serialized bytes pin down both the tree and its atoms: ff opens a pair, 80 is the empty
// atom, a byte below 80 stands for itself, and longer atoms start with 80 plus their length.
std::string assemble_hex(std::string_view text) {
  Allocator a;
  return to_hex(node_to_bytes(a, assemble(a, text)));
}

// 128 needs a leading 00 to stay positive, hence 820080, and the odd digits of 0x123 are padded to
// 0123. In (a . b) the a is a keyword with value 2, while b is a plain symbol, its ASCII byte 62.
TEST(TextForm, AssemblesAtomsByTheirToken) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"0", "80"},
      {"-12", "81f4"},
      {"+5", "05"},
      {"128", "820080"},
      {"0x123", "820123"},
      {"0x", "80"},
      {"0X7F", "7f"},
      {"\"hello\"", "8568656c6c6f"},
      {"'a b'", "83612062"},
      {"\"q\"", "71"},  // a quoted string is never a keyword
      {"q", "01"},
      {"sha256", "0a"},
      {"softfork", "23"},
      {"foo", "83666f6f"},
      {"()", "80"},
      {"(a . b)", "ff0262"},
      {"(1 2 . 3)", "ff01ff0203"},
      {"a(b c)", "83612862"},  // the first expression is the symbol "a(b"
      {"abc;x", "856162633b78"},
      {"; comment\n (q . 1) trailing", "ff0101"},
      {"( . x)", "ff2eff0880"},  // a dot before any element is a symbol
  };
  for (const auto& c : cases) EXPECT_EQ(assemble_hex(c.text), c.hex) << c.text;
}

// Positions are zero-based offsets: the dot of (a . b c) is at 3. Odd hex digits are padded before
// they are checked, so 0x12Z is reported as 0x012Z, while the even 0x123Z is reported as written.
TEST(TextForm, SyntaxErrorsSayWhere) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"(a . b c)", "illegal dot expression at 3"},
      {"(a . )", "illegal dot expression at 3"},
      {"0xZZ", "invalid hex at 0: 0xZZ"},
      {"0x123Z", "invalid hex at 0: 0x123Z"},
      {"0x12Z", "invalid hex at 0: 0x012Z"},
      {"(a b", "missing )"},
      {"", "unexpected end of stream"},
      {"; only a comment", "unexpected end of stream"},
      {"\"x", "unterminated string starting at 0: \"x"},
  };
  for (const auto& c : cases) {
    Allocator a;
    try {
      assemble(a, c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const SyntaxError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

// An atom is shown as a number only if that number reads back as the same bytes. 0005 would be
// written as 5 and come back as 05, so it stays hex.
TEST(TextForm, TypeForAtom) {
  const struct {
    const char* hex;
    Type type;
  } cases[] = {
      {"", Type::NULL_},
      {"01", Type::INT},
      {"41", Type::INT},        // "A" is shown as 65: too short for text
      {"414243", Type::QUOTES}, // "ABC"
      {"00", Type::HEX},        // not the shortest form of 0
      {"0005", Type::HEX},
      {"80", Type::INT},
      {"00ffffffffffffffff", Type::INT},    // 2^64 - 1, nine bytes
      {"0100000000000000000000", Type::HEX},  // eleven bytes
      {"68747470733a2f2f6578616d706c652e636f6d", Type::QUOTES},  // "https://example.com"
      {"c3a9c3a9c3a9", Type::QUOTES},   // "ééé"
      {"612262", Type::INT},            // contains '"': shown as an integer
      {"61620a", Type::INT},            // a line feed is a control character
      {"c0afc0af", Type::INT},          // overlong UTF-8 is not text
      {"ffffffffffffffffffffffffffffffff", Type::HEX},
  };
  for (const auto& c : cases) EXPECT_EQ(type_for_atom(hexstr_to_bytes(c.hex)), c.type) << c.hex;
  // The tags are the ASCII names read as big-endian numbers.
  EXPECT_EQ(static_cast<std::uint32_t>(Type::NULL_), 0x4e554c4cu);
  EXPECT_EQ(static_cast<std::uint32_t>(Type::QUOTES), 0x5154u);
}

// At the head of a list 1 and 2 are written as q and a, elsewhere as numbers. What follows q is
// written as an expression of its own, so (q 1 2) ends in (a).
TEST(TextForm, DisassembleWritesWhatAssembleReadsBack) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"(q . 5)", "(q . 5)"},
      {"(a (q . (+ 2 5)) (c (q . 7) 1))", "(a (q . (+ 2 5)) (c (q . 7) 1))"},
      {"(q 1 2)", "(q . (q . (a)))"},  // data is shown as code
      {"(0x0f 1 2)", "(15 1 2)"},
      {"(\"hello world\" 0x00 -1 ())", "(\"hello world\" 0x00 -1 ())"},
      {"(0xcafe0000000000000000000000 . 128)", "(0xcafe0000000000000000000000 . 128)"},
      {"((1 . 2) . (3 . ()))", "((q . 2) 3)"},
      {"(com 2 3)", "(\"com\" 2 3)"},
  };
  for (const auto& c : cases) {
    Allocator a;
    const NodePtr n = assemble(a, c.text);
    const std::string written = disassemble(a, n);
    EXPECT_EQ(written, c.written) << c.text;
    // Written text may differ from the input, so the trees are compared. Both are built in the
    // same allocator because node_equal takes only one.
    EXPECT_TRUE(node_equal(a, assemble(a, written), n)) << c.text;
  }
  Allocator a;
  // With the flag false no keywords are written, so the head stays 1.
  EXPECT_EQ(disassemble(a, assemble(a, "(q . 5)"), false), "(1 . 5)");
}

TEST(TextForm, DeepNestingIsReadAndWrittenIteratively) {
  constexpr std::size_t kDepth = 200'000;
  const std::string text = std::string(kDepth, '(') + std::string(kDepth, ')');
  Allocator a;
  const NodePtr n = assemble(a, text);
  // The innermost () is the empty atom and needs no pair; each list around it adds one. (()) is
  // therefore one pair at depth 2.
  EXPECT_EQ(a.pair_count(), kDepth - 1);
  EXPECT_EQ(disassemble(a, n), std::string(kDepth - 1, '(') + "()" + std::string(kDepth - 1, ')'));
}

}  // namespace
}  // namespace morv::vm
