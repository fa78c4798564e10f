#pragma once
// Nodes of the puzzle language's intermediate representation (IR), used by
// the reader, the writer and the compiler (docs/puzzles.md, "Intermediate
// representation").
//
// An IR node is an ordinary puzzle value (HEAD . VALUE). HEAD is the node's
// type tag as an atom (the ASCII letters of `Type`), or the pair
// (tag . offset) when the node records where its token began in the text.
// VALUE depends on the type: CONS holds (first node . rest node), NULL nil,
// INT a shortest-form integer atom, HEX the bytes, the quoted kinds and
// SYMBOL the UTF-8 text, OPERATOR the operator's bytes, NODE an integer atom,
// CODE any value unchanged.
//
// Thread-safety: as the Allocator passed in (one thread at a time).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/vm/allocator.hpp"
#include "morv/vm/text_form.hpp"

namespace morv::ir {

using vm::Allocator;
using vm::ByteSpan;
using vm::NodePtr;
using vm::Type;

// The atom of a type tag: the big-endian bytes of its value.
NodePtr type_atom(Allocator& a, Type type);

// A node of `type` holding `value`; with `offset`, HEAD records it.
NodePtr ir_new(Allocator& a, Type type, NodePtr value, std::optional<std::int64_t> offset = std::nullopt);
NodePtr ir_cons(Allocator& a, NodePtr first, NodePtr rest, std::optional<std::int64_t> offset = std::nullopt);
// A proper list of `items`, ending in a NULL node (a NULL node when empty).
NodePtr ir_list(Allocator& a, std::span<const NodePtr> items);
NodePtr ir_null(Allocator& a);
// The symbol node (SYMBOL . text) without an offset.
NodePtr ir_symbol(Allocator& a, std::string_view text);

// The node's type tag read as a big-endian integer, with or without offset.
// Throws vm::EvalError when the node is not shaped as an IR node.
std::int64_t ir_type(const Allocator& a, NodePtr node);
// The recorded offset; -1 when there is none.
std::int64_t ir_offset(const Allocator& a, NodePtr node);
NodePtr ir_val(const Allocator& a, NodePtr node);
// VALUE's bytes (VALUE must be an atom).
ByteSpan ir_as_atom(const Allocator& a, NodePtr node);
// VALUE as a signed integer, for the small numbers IR carries (offsets, NODE
// numbers); throws when it does not fit. INT values of any size are read
// with vm::int_from_bytes(ir_as_atom(...)).
std::int64_t ir_as_int(const Allocator& a, NodePtr node);
NodePtr ir_first(const Allocator& a, NodePtr node);
NodePtr ir_rest(const Allocator& a, NodePtr node);
bool ir_nullp(const Allocator& a, NodePtr node);
bool ir_listp(const Allocator& a, NodePtr node);
bool ir_is_atom(const Allocator& a, NodePtr node);
// Rebuilds an IR tree as a plain value: every CONS node becomes the pair of
// its converted parts, every other node `leaf(node)`. Iterative (post-order,
// a CONS node visited a second time to join its parts), so depth is bounded
// by memory, not by the stack.
template <class Leaf>
NodePtr map_ir_tree(Allocator& a, NodePtr root, Leaf&& leaf) {
  std::vector<std::pair<NodePtr, bool>> todo{{root, false}};
  std::vector<NodePtr> done;
  while (!todo.empty()) {
    const auto [node, joined] = todo.back();
    todo.pop_back();
    if (joined) {
      const NodePtr rest = done.back();
      done.pop_back();
      done.back() = a.new_pair(done.back(), rest);
    } else if (ir_listp(a, node)) {
      todo.emplace_back(node, true);
      todo.emplace_back(ir_rest(a, node), false);
      todo.emplace_back(ir_first(a, node), false);
    } else {
      done.push_back(leaf(node));
    }
  }
  return done.back();
}
// The plain value: NULL is nil, CONS the pair of the converted parts, any
// other node its VALUE.
NodePtr ir_as_sexp(Allocator& a, NodePtr node);
// The text of a SYMBOL node; none for any other node.
std::optional<std::string> ir_as_symbol(const Allocator& a, NodePtr node);
// The element nodes of a list, up to the first node that is not CONS.
std::vector<NodePtr> ir_iter(const Allocator& a, NodePtr node);

// True when `bytes` are valid UTF-8.
bool is_valid_utf8(ByteSpan bytes);

}  // namespace morv::ir
