/*
 * Builds and reads IR nodes, which are plain pairs of a head and a value. Constructors go through
 * the same head layout that the accessors take apart, and malformed nodes raise EvalError when
 * they are read, not when they are built. The list functions and the conversion to a plain value
 * rest on the type test, so they work with or without recorded offsets.
 */
#include "morv/ir/ir_node.hpp"

#include "morv/util/utf8.hpp"

#include <utility>

#include "morv/vm/eval_error.hpp"
#include "morv/vm/int_encoding.hpp"

namespace morv::ir {

namespace {

ByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Accepts a bare tag or a (tag . offset) head and returns the tag atom. An atom node or a tag that
// is itself a pair is rejected.
NodePtr head_tag(const Allocator& a, NodePtr node) {
  if (node.is_atom()) throw vm::EvalError("bad ir format", node);
  const NodePtr head = a.first(node);
  const NodePtr tag = head.is_pair() ? a.first(head) : head;
  if (tag.is_pair()) throw vm::EvalError("bad ir format", node);
  return tag;
}

std::int64_t small_int(const Allocator& a, NodePtr atom) {
  if (atom.is_pair()) throw vm::EvalError("bad ir format", atom);
  const auto v = vm::small_int_from_bytes(a.atom(atom));
  // Values that do not fit are refused instead of being truncated.
  if (!v) throw vm::EvalError("integer too large", atom);
  return *v;
}

}  // namespace

NodePtr type_atom(Allocator& a, Type type) { return a.new_number(static_cast<std::uint64_t>(type)); }

NodePtr ir_new(Allocator& a, Type type, NodePtr value, std::optional<std::int64_t> offset) {
  NodePtr head = type_atom(a, type);
  if (offset) head = a.new_pair(head, a.new_number(*offset));
  return a.new_pair(head, value);
}

NodePtr ir_cons(Allocator& a, NodePtr first, NodePtr rest, std::optional<std::int64_t> offset) {
  return ir_new(a, Type::CONS, a.new_pair(first, rest), offset);
}

NodePtr ir_null(Allocator& a) { return ir_new(a, Type::NULL_, vm::kNil); }

NodePtr ir_list(Allocator& a, std::span<const NodePtr> items) {
  NodePtr list = ir_null(a);
  // Built from the back, since each cons needs its finished rest: for x, y it makes the NULL node,
  // then y's cons, then x's.
  for (auto it = items.rbegin(); it != items.rend(); ++it) list = ir_cons(a, *it, list);
  return list;
}

NodePtr ir_symbol(Allocator& a, std::string_view text) {
  return a.new_pair(type_atom(a, Type::SYMBOL), a.new_atom(text_bytes(text)));
}

std::int64_t ir_type(const Allocator& a, NodePtr node) { return small_int(a, head_tag(a, node)); }

std::int64_t ir_offset(const Allocator& a, NodePtr node) {
  if (node.is_atom()) throw vm::EvalError("bad ir format", node);
  const NodePtr head = a.first(node);
  // A bare tag carries no offset, and -1 cannot be confused with a position in the text.
  if (head.is_atom()) return -1;
  return small_int(a, a.rest(head));
}

NodePtr ir_val(const Allocator& a, NodePtr node) {
  if (node.is_atom()) throw vm::EvalError("bad ir format", node);
  return a.rest(node);
}

ByteSpan ir_as_atom(const Allocator& a, NodePtr node) {
  const NodePtr v = ir_val(a, node);
  if (v.is_pair()) throw vm::EvalError("bad ir format", node);
  return a.atom(v);
}

std::int64_t ir_as_int(const Allocator& a, NodePtr node) { return small_int(a, ir_val(a, node)); }

NodePtr ir_first(const Allocator& a, NodePtr node) {
  const NodePtr v = ir_val(a, node);
  // Both checks are needed: the tag may say CONS while the value is an atom, and another type,
  // such as CODE, may hold a pair that is not a list cell.
  if (!ir_listp(a, node) || v.is_atom()) throw vm::EvalError("first of non-cons ir node", node);
  return a.first(v);
}

NodePtr ir_rest(const Allocator& a, NodePtr node) {
  const NodePtr v = ir_val(a, node);
  if (!ir_listp(a, node) || v.is_atom()) throw vm::EvalError("rest of non-cons ir node", node);
  return a.rest(v);
}

bool ir_nullp(const Allocator& a, NodePtr node) { return ir_type(a, node) == static_cast<std::int64_t>(Type::NULL_); }
bool ir_listp(const Allocator& a, NodePtr node) { return ir_type(a, node) == static_cast<std::int64_t>(Type::CONS); }
bool ir_is_atom(const Allocator& a, NodePtr node) { return !ir_listp(a, node); }

NodePtr ir_as_sexp(Allocator& a, NodePtr root) {
  // A NULL node gives nil whatever its value holds.
  return map_ir_tree(a, root, [&a](NodePtr node) { return ir_nullp(a, node) ? vm::kNil : ir_val(a, node); });
}

std::optional<std::string> ir_as_symbol(const Allocator& a, NodePtr node) {
  if (ir_type(a, node) != static_cast<std::int64_t>(Type::SYMBOL)) return std::nullopt;
  const ByteSpan b = ir_as_atom(a, node);
  return std::string(b.begin(), b.end());
}

std::vector<NodePtr> ir_iter(const Allocator& a, NodePtr node) {
  std::vector<NodePtr> out;
  // The node that ends the walk is not returned, so the tail of an improper list is left out: (x y
  // . z) gives x and y.
  while (ir_listp(a, node)) {
    out.push_back(ir_first(a, node));
    node = ir_rest(a, node);
  }
  return out;
}

bool is_valid_utf8(ByteSpan b) {
  // The morv:: qualifier is required, because inside this namespace the function's own name hides
  // the string_view version.
  return morv::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace morv::ir
