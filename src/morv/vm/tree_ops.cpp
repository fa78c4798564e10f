/*
 * Compares and copies value trees with an explicit stack in place of recursion, so a deeply nested
 * value cannot exhaust the call stack. Both walks push rest before first, so first is handled
 * first. The copy visits each pair twice: once to queue its children, once to join their finished
 * copies.
 */
#include "morv/vm/tree_ops.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace morv::vm {

bool node_equal(const Allocator& a, NodePtr x, NodePtr y) { return node_equal(a, x, a, y); }

bool node_equal(const Allocator& a, NodePtr x, const Allocator& b, NodePtr y) {
  const bool same_arena = &a == &b;
  std::vector<std::pair<NodePtr, NodePtr>> todo{{x, y}};
  while (!todo.empty()) {
    auto [p, q] = todo.back();
    todo.pop_back();
    // Handles identify a node only within one Allocator; between two, equal handles may name
    // different values.
    if (same_arena && p == q) continue;  // the very same node
    if (p.is_pair() != q.is_pair()) return false;
    if (p.is_pair()) {
      todo.emplace_back(a.rest(p), b.rest(q));
      todo.emplace_back(a.first(p), b.first(q));
      continue;
    }
    const ByteSpan u = a.atom(p);
    const ByteSpan v = b.atom(q);
    if (!std::equal(u.begin(), u.end(), v.begin(), v.end())) return false;
  }
  return true;
}

NodePtr copy_node(const Allocator& from, NodePtr root, Allocator& to) {
  struct Entry {
    NodePtr node;
    bool visited;
  };
  std::vector<Entry> todo{{root, false}};
  std::vector<NodePtr> done;
  while (!todo.empty()) {
    const Entry e = todo.back();
    todo.pop_back();
    if (e.node.is_atom()) {
      done.push_back(to.new_atom(from.atom(e.node)));
    } else if (!e.visited) {
      todo.push_back({e.node, true});
      todo.push_back({from.rest(e.node), false});
      todo.push_back({from.first(e.node), false});
    } else {
      // For (A . B), `done` ends in A, B: B is popped and the new pair overwrites A.
      const NodePtr rest = done.back();
      done.pop_back();
      done.back() = to.new_pair(done.back(), rest);
    }
  }
  return done.back();
}

}  // namespace morv::vm
