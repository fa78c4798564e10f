#pragma once
// Structural walks over values of one Allocator, all iterative.

#include "morv/vm/allocator.hpp"

namespace morv::vm {

// True when the two trees have the same shape and atoms.
bool node_equal(const Allocator& a, NodePtr x, NodePtr y);
// The same for trees held by two Allocators.
bool node_equal(const Allocator& a, NodePtr x, const Allocator& b, NodePtr y);

// Copies a tree from one Allocator into another.
NodePtr copy_node(const Allocator& from, NodePtr node, Allocator& to);

}  // namespace morv::vm
