#pragma once
// The text form of values: assemble (text to value), disassemble (value to
// text) and type_for_atom, the rule that decides how an atom is shown
// (docs/puzzle-vm.md, "Text form"). Reading and writing are iterative, so
// nesting depth is limited by the text's length only.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morv/vm/allocator.hpp"

namespace morv::vm {

// Atom classes of the compiler's intermediate representation; each value is
// its ASCII tag read as a big-endian number.
enum class Type : std::uint32_t {
  CONS = 0x434f4e53,          // "CONS"
  NULL_ = 0x4e554c4c,         // "NULL"
  INT = 0x494e54,             // "INT"
  HEX = 0x484558,             // "HEX"
  QUOTES = 0x5154,            // "QT"
  DOUBLE_QUOTE = 0x445154,    // "DQT"
  SINGLE_QUOTE = 0x535154,    // "SQT"
  SYMBOL = 0x53594d,          // "SYM"
  OPERATOR = 0x4f50,          // "OP"
  CODE = 0x434f4445,          // "CODE"
  NODE = 0x4e4f4445,          // "NODE"
};

// How an atom is shown: NULL_, QUOTES, INT or HEX.
Type type_for_atom(ByteSpan atom);

// A text that cannot be read; the message says where.
class SyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the first expression of `text`; keywords become their opcodes.
NodePtr assemble(Allocator& a, std::string_view text);

// Writes a value as text; with `keywords`, an atom in the first position of a
// list that names an operator is written as its keyword.
std::string disassemble(const Allocator& a, NodePtr node, bool keywords = true);

// The name to write for an atom in the first position of a list, if any.
using AtomNames = std::optional<std::string_view> (*)(ByteSpan atom);
// The same with another name table (for example one that also names
// condition opcodes). Quoted code is written (q . code) when the table names
// the quote atom "q".
std::string disassemble(const Allocator& a, NodePtr node, AtomNames names);

}  // namespace morv::vm
