#pragma once
// The built-in operators (docs/puzzle-vm.md, "Operators"). Internal to the VM:
// callers reach them through OperatorTable::standard().

#include "morv/vm/costs.hpp"
#include "morv/vm/run_program.hpp"

namespace morv::vm {

void add_standard_operators(OperatorTable& table);

// Helpers shared by the operator files.
namespace detail {
// Fails the run when `cost` is already beyond what may be spent.
void check_budget(Cost cost, Cost max_cost);
void check_arity(std::span<const NodePtr> args, std::size_t n, const char* name);
ByteSpan atom_arg(const Allocator& a, NodePtr arg, const char* name);
// A new atom's allocation charge.
inline Cost malloc_cost(const Allocator& a, NodePtr node) {
  return node.is_atom() ? cost::kMallocPerByte * static_cast<Cost>(a.atom_len(node)) : 0;
}
void add_arithmetic_operators(OperatorTable& table);
void add_curve_operators(OperatorTable& table);
}  // namespace detail

}  // namespace morv::vm
