#pragma once
// Tree hashes of values held in an Allocator: an atom hashes to
// SHA-256(01 || bytes), a pair to SHA-256(02 || hash(first) || hash(rest)).
// Iterative; thread-safe as far as the Allocator is only read.

#include <span>

#include "morv/util/sha256.hpp"
#include "morv/vm/allocator.hpp"

namespace morv::vm {

Digest32 tree_hash(const Allocator& a, NodePtr node);

// As tree_hash, but an atom whose bytes equal one of `precalculated` is taken
// as already hashed: its own bytes stand for its hash.
Digest32 tree_hash_precalc(const Allocator& a, NodePtr node, std::span<const Digest32> precalculated);

Digest32 tree_hash_atom(ByteSpan bytes);
Digest32 tree_hash_pair(const Digest32& first, const Digest32& rest);

}  // namespace morv::vm
