#pragma once
// Small builders and tests over puzzle values, shared by the compiler's
// files. Internal to morv_stages.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "morv/vm/allocator.hpp"
#include "morv/vm/keywords.hpp"
#include "morv/vm/text_form.hpp"

namespace morv::stages::detail {

using vm::Allocator;
using vm::ByteSpan;
using vm::NodePtr;

inline ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string string_of(ByteSpan b) { return std::string(b.begin(), b.end()); }

inline NodePtr atom(Allocator& a, std::string_view text) { return a.new_atom(bytes_of(text)); }
inline NodePtr opcode(Allocator& a, std::uint8_t op) { return a.new_atom({&op, 1}); }
inline NodePtr list(Allocator& a, std::initializer_list<NodePtr> items) {
  NodePtr out = vm::kNil;
  for (auto it = items.end(); it != items.begin();) out = a.new_pair(*--it, out);
  return out;
}
inline NodePtr quote(Allocator& a, NodePtr x) { return a.new_pair(opcode(a, vm::op::kQuote), x); }

inline bool atom_is(const Allocator& a, NodePtr n, std::string_view text) {
  if (n.is_pair()) return false;
  const ByteSpan b = a.atom(n);
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == text;
}
inline bool is_nil(const Allocator& a, NodePtr n) { return n.is_atom() && a.atom_len(n) == 0; }
inline bool is_op(const Allocator& a, NodePtr n, std::uint8_t op) {
  return n.is_atom() && a.atom_len(n) == 1 && a.atom(n)[0] == op;
}
inline bool atoms_equal(const Allocator& a, NodePtr x, NodePtr y) {
  if (x.is_pair() || y.is_pair()) return false;
  const ByteSpan u = a.atom(x), v = a.atom(y);
  return std::equal(u.begin(), u.end(), v.begin(), v.end());
}

// The elements of a list, and whether it ends in nil.
inline std::vector<NodePtr> elements(const Allocator& a, NodePtr n, bool* proper = nullptr) {
  std::vector<NodePtr> out;
  for (; n.is_pair(); n = a.rest(n)) out.push_back(a.first(n));
  if (proper) *proper = a.atom_len(n) == 0;
  return out;
}
inline NodePtr from_elements(Allocator& a, const std::vector<NodePtr>& items, NodePtr tail = vm::kNil) {
  NodePtr out = tail;
  for (auto it = items.rbegin(); it != items.rend(); ++it) out = a.new_pair(*it, out);
  return out;
}

// Bounds the compiler's own recursion (expansion, optimization, nested runs)
// so that a source nested beyond it fails cleanly instead of overflowing the
// call stack.
class DepthGuard {
 public:
  DepthGuard();
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace morv::stages::detail
