/*
 * Checks the IR, the typed tree between source text and programs: read_ir builds it with types and
 * offsets, write_ir prints it, and assemble_from_ir and disassemble_to_ir convert it to and from
 * programs. Reader results and error texts are tables run through round_trip and read_error, each
 * with a fresh Allocator. Nodes belong to the allocator they were made in, so reading, converting
 * and writing one tree must share it.
 */
#include <gtest/gtest.h>

#include <string>

#include "morv/ir/convert.hpp"
#include "morv/ir/ir_node.hpp"
#include "morv/ir/reader.hpp"
#include "morv/ir/writer.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv::ir {
namespace {

std::string round_trip(const std::string& text) {
  Allocator a;
  return write_ir(a, read_ir(a, text));
}

// Catches syntax errors only, so another kind of exception fails the test; the fixed text makes a
// missing error show up as a plain mismatch.
std::string read_error(const std::string& text) {
  Allocator a;
  try {
    read_ir(a, text);
  } catch (const vm::SyntaxError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(IrReader, TextIsReadAndWrittenBack) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The less obvious rows: an odd count of hex digits gains a leading zero, a plus sign is
  // dropped, and a bracket or semicolon inside a token belongs to it, so "a(b c)" reads as the
  // token "a(b". A tail of () is the ordinary end of a list, which turns (q . ()) into (q).
  // Reading stops after the first expression, so trailing text is ignored.
  const Case cases[] = {
      {"(a . b)", "(a . b)"},
      {"0x123", "0x0123"},
      {"0X0a", "0x0a"},
      {"0x", "0x"},
      {"-12", "-12"},
      {"+5", "5"},
      {"-0", "0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"a(b c)", "a(b"},
      {"abc;x", "abc;x"},
      {"'a b'", "'a b'"},
      {"\"x (y) \n z\"", "\"x (y) \n z\""},
      {"()", "()"},
      {"  ; comment\n (q . ())", "(q)"},
      {"(1 (2 \"s\") . 0x00)", "(1 (2 \"s\") . 0x00)"},
      {"(. a)", "(. a)"},
      {")", ")"},
      {"(a b) trailing", "(a b)"},
      {"(\t a\r\nb\f)", "(a b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.text), c.written) << c.text;
}

TEST(IrReader, ErrorsCarryTheirTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Offsets start at 0. In "(1 0xabc 0xg)" the bad token begins at character 9, and its text
  // appears as 0x0g because the odd digit count is padded before the digits are checked. In the
  // last row the dot is character 5 but byte 8, as the two letters before it take two and three
  // bytes.
  const Case cases[] = {
      {"(a . b c)", "illegal dot expression at 3"},
      {"0xZZ", "invalid hex at 0: 0xZZ"},
      {"(1 0xabc 0xg)", "invalid hex at 9: 0x0g"},
      {"(a b", "missing )"},
      {"(", "missing )"},
      {"(a .", "missing )"},
      {"", "unexpected end of stream"},
      {"; only a comment", "unexpected end of stream"},
      {"\"x", "unterminated string starting at 0: \"x"},
      {"(a 'bc d)", "unterminated string starting at 3: 'bc d)"},
      // Offsets count characters, not bytes.
      {"(\xc3\xa9 \xe2\x82\xac . a b)", "illegal dot expression at 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(IrReader, NodesRecordTypesAndOffsets) {
  Allocator a;
  const NodePtr n = read_ir(a, "(sym 7 0x07 'q' \"dq\")");
  const std::vector<NodePtr> items = ir_iter(a, n);
  ASSERT_EQ(items.size(), 5u);
  const Type types[] = {Type::SYMBOL, Type::INT, Type::HEX, Type::SINGLE_QUOTE, Type::DOUBLE_QUOTE};
  // Counted in the text above: "sym" starts at 1 after the bracket, 7 at 5, 0x07 at 7, and the two
  // strings at 12 and 16, their opening quotes included.
  const std::int64_t offsets[] = {1, 5, 7, 12, 16};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(ir_type(a, items[i]), static_cast<std::int64_t>(types[i]));
    EXPECT_EQ(ir_offset(a, items[i]), offsets[i]);
  }
  // A CONS node records the offset of its element's first token.
  EXPECT_EQ(ir_offset(a, n), 1);
  EXPECT_EQ(ir_as_symbol(a, items[0]), "sym");
  // Asking a node of another type for its symbol gives nullopt, not an error.
  EXPECT_EQ(ir_as_symbol(a, items[1]), std::nullopt);
  EXPECT_EQ(ir_as_int(a, items[1]), 7);
  // Nodes built in code have no place in a source text and report -1.
  EXPECT_EQ(ir_offset(a, ir_null(a)), -1);
  EXPECT_EQ(ir_offset(a, ir_symbol(a, "x")), -1);
  EXPECT_TRUE(ir_nullp(a, ir_list(a, {})));
  // The list's NULL terminator records the offset of ")".
  NodePtr tail = n;
  while (ir_listp(a, tail)) tail = ir_rest(a, tail);
  EXPECT_EQ(ir_offset(a, tail), 20);
}

TEST(IrReader, TypeTagsAreTheirAsciiLetters) {
  Allocator a;
  const std::pair<Type, std::string> tags[] = {
      {Type::CONS, "CONS"}, {Type::NULL_, "NULL"}, {Type::INT, "INT"},      {Type::HEX, "HEX"},
      {Type::QUOTES, "QT"}, {Type::DOUBLE_QUOTE, "DQT"}, {Type::SINGLE_QUOTE, "SQT"}, {Type::SYMBOL, "SYM"},
      {Type::OPERATOR, "OP"}, {Type::CODE, "CODE"}, {Type::NODE, "NODE"},
  };
  for (const auto& [type, tag] : tags) {
    const ByteSpan b = a.atom(type_atom(a, type));
    EXPECT_EQ(std::string(b.begin(), b.end()), tag);
  }
}

TEST(IrWriter, WritesEveryNodeType) {
  Allocator a;
  // 0xff never occurs in UTF-8, so the writer can't print this symbol as text and falls back to
  // its hex bytes.
  const std::uint8_t bad_utf8[] = {0xff, 0x41};
  // Serialized as ff 01 05: a pair, the opcode of q, then 5. This is the CODE[ff0105] expected
  // below.
  const NodePtr code = vm::assemble(a, "(q . 5)");
  const NodePtr items[] = {
      ir_new(a, Type::QUOTES, a.new_atom({reinterpret_cast<const std::uint8_t*>("hi"), 2})),
      ir_new(a, Type::OPERATOR, a.new_atom({reinterpret_cast<const std::uint8_t*>("op"), 2})),
      ir_new(a, Type::NODE, a.new_number(std::uint64_t{12})),
      ir_new(a, Type::CODE, code),
      ir_new(a, Type::SYMBOL, a.new_atom(bad_utf8)),
  };
  EXPECT_EQ(write_ir(a, ir_list(a, items)), "(\"hi\" op NODE[12] CODE[ff0105] (indecipherable symbol: ff41))");
  // A value that is no IR node, and a node of an unknown type.
  EXPECT_THROW(write_ir(a, vm::kNil), vm::SyntaxError);
  EXPECT_THROW(write_ir(a, a.new_pair(a.new_number(std::uint64_t{99}), vm::kNil)), vm::SyntaxError);
}

TEST(IrConvert, AssembleAndDisassembleRoundTrip) {
  Allocator a;
  // The symbol x becomes opcode 8 and prints as a number in tail position, abc names no keyword
  // and becomes its bytes, and 0x00ff is the signed encoding of 255. The text after a round trip
  // can therefore differ from the source while the program stays equal.
  const NodePtr ir = read_ir(a, "(c (q . \"sha256\") (sha256 2) 0x00ff -3 abc . x)");
  const NodePtr program = assemble_from_ir(a, ir);
  // Keywords become opcodes wherever a symbol names one; strings never do.
  EXPECT_EQ(vm::disassemble(a, program), "(c (q . \"sha256\") (sha256 2) 255 -3 \"abc\" . 8)");
  const NodePtr back = assemble_from_ir(a, disassemble_to_ir(a, program));
  EXPECT_TRUE(vm::node_equal(a, back, program));
  EXPECT_EQ(write_ir(a, disassemble_to_ir(a, program)), "(c (q . \"sha256\") (sha256 2) 255 -3 \"abc\" . 8)");
  EXPECT_TRUE(vm::node_equal(a, ir_as_sexp(a, read_ir(a, "(1 (2) . 3)")), vm::assemble(a, "(1 (2) . 3)")));
}

TEST(IrReader, DeepNestingNeedsNoCallStack) {
  // A reader, converter or writer that called itself once per level would risk running out of
  // stack at this depth. The innermost brackets are nil and every other level is a list of one
  // item, so the same text must come back.
  constexpr int kDepth = 200'000;
  std::string text(kDepth, '(');
  text += std::string(kDepth, ')');
  Allocator a;
  const NodePtr n = read_ir(a, text);
  const NodePtr program = assemble_from_ir(a, n);
  EXPECT_EQ(write_ir(a, disassemble_to_ir(a, program)), text);
}

}  // namespace
}  // namespace morv::ir
