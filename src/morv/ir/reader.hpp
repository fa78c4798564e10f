#pragma once
// The reader of puzzle-language text into IR nodes (docs/puzzles.md,
// "Reading"). Offsets count characters (Unicode code points) from the start
// of the text. Iterative: nesting depth is limited by the text's length only.
// Failures throw vm::SyntaxError with the documented texts.

#include <string_view>

#include "morv/ir/ir_node.hpp"

namespace morv::ir {

// The IR of the first expression of `text`; tokens after it are not read.
NodePtr read_ir(Allocator& a, std::string_view text);

// As read_ir, and the byte position just past the first expression, so
// that a caller can tell whether anything but white space and comments
// follows (see `only_trivia_after`).
struct ReadResult {
  NodePtr node;
  std::size_t end;  // byte position after the expression's last token
};
ReadResult read_ir_prefix(Allocator& a, std::string_view text);

// True when `text` holds only white space and comments from byte `pos` on.
bool only_trivia_after(std::string_view text, std::size_t pos);

}  // namespace morv::ir
