/*
 * Converts between tagged IR trees and plain values. Assembly supplies a leaf rule to map_ir_tree,
 * while disassembly runs its own loop with a stack of pending work and a stack of finished nodes,
 * because it must also track operator positions.
 */
#include "morv/ir/convert.hpp"

#include <utility>
#include <vector>

#include "morv/vm/keywords.hpp"

namespace morv::ir {

NodePtr assemble_from_ir(Allocator& a, NodePtr root) {
  return map_ir_tree(a, root, [&a](NodePtr node) {
    const auto type = static_cast<Type>(ir_type(a, node));
    if (type == Type::NULL_) return vm::kNil;
    if (type == Type::SYMBOL) {
      const ByteSpan b = ir_as_atom(a, node);
      const auto opcode = vm::keyword_to_atom(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      // A symbol that is no keyword falls through and keeps its text as the value.
      if (opcode) return a.new_atom({&*opcode, 1});
    }
    return ir_val(a, node);
  });
}

NodePtr disassemble_to_ir(Allocator& a, NodePtr root, bool keywords) {
  auto atom_node = [&](NodePtr atom, bool operator_position) {
    const ByteSpan b = a.atom(atom);
    if (operator_position && keywords) {
      if (const auto name = vm::keyword_from_atom(b)) return ir_symbol(a, *name);
    }
    const Type type = vm::type_for_atom(b);
    return ir_new(a, type, atom);
  };
  struct Entry {
    NodePtr node;
    bool operator_position;  // an atom that is the first element of a list
    bool list_start;         // a pair that begins a list (not a rest of one)
    bool joined;
  };
  std::vector<Entry> todo{{root, false, true, false}};
  std::vector<NodePtr> done;
  while (!todo.empty()) {
    const Entry e = todo.back();
    todo.pop_back();
    if (e.joined) {
      const NodePtr rest = done.back();
      done.pop_back();
      done.back() = ir_cons(a, done.back(), rest);
    } else if (e.node.is_atom()) {
      done.push_back(atom_node(e.node, e.operator_position));
    } else {
      // The last entry pushed is handled first: first part, then rest, then the join, which finds
      // the rest on top of `done`.
      todo.push_back({e.node, false, false, true});
      todo.push_back({a.rest(e.node), false, false, false});
      // In (a b), `a` is in operator position; `b` is not, because its pair is a rest.
      todo.push_back({a.first(e.node), e.list_start, true, false});
    }
  }
  return done.back();
}

}  // namespace morv::ir
