#pragma once
// The writer of IR nodes as puzzle-language text (docs/puzzles.md,
// "Writing"). Iterative. A node of unknown shape or type throws
// vm::SyntaxError ("bad ir format: ...").

#include <ostream>
#include <string>

#include "morv/ir/ir_node.hpp"

namespace morv::ir {

std::string write_ir(const Allocator& a, NodePtr node);
void write_ir_to_stream(const Allocator& a, NodePtr node, std::ostream& out);

}  // namespace morv::ir
