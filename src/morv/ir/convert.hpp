#pragma once
// Conversions between IR nodes and plain puzzle values.
//
// assemble_from_ir: CONS becomes a pair, NULL nil, a SYMBOL that names an
// operator keyword its opcode, every other node its VALUE (so quoted strings
// never become keywords). disassemble_to_ir: the reverse, classing atoms by
// vm::type_for_atom, and writing an atom in a list's first position as its
// keyword when it names one. assemble_from_ir(disassemble_to_ir(v)) == v.
// Both iterative.

#include "morv/ir/ir_node.hpp"

namespace morv::ir {

NodePtr assemble_from_ir(Allocator& a, NodePtr ir);
NodePtr disassemble_to_ir(Allocator& a, NodePtr sexp, bool keywords = true);

}  // namespace morv::ir
