#pragma once
// A set of 32-byte values as a binary radix tree over their bits, with a
// 32-byte root and self-contained inclusion and exclusion proofs. Blocks
// commit to their additions and removals with this root; light wallets check
// a peer's proofs against it.
//
// Bit i of a value is bit (7 - i % 8) of byte i / 8: the most significant bit
// of the first byte is bit 0. The root depends only on the set of values, not
// on the order in which they were added.
//
// Thread safety: a MerkleSet is a value. Its nodes are immutable and shared
// between copies, so const methods may run concurrently and copies may be
// changed independently; one object is changed by one thread at a time.
// The free functions are thread-safe.

#include <memory>
#include <span>
#include <stdexcept>
#include <utility>

#include "morv/util/hex.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// Malformed tree structure: a proof that cannot be decoded or a node that
// breaks the shape rules.
class SetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MerkleSet {
 public:
  struct Node;  // Immutable; defined in the .cpp.

  // The empty set.
  MerkleSet();
  // The set (or partial tree, for a decoded proof) rooted at `root`.
  explicit MerkleSet(std::shared_ptr<const Node> root);

  bytes32 get_root() const;

  // Adds a value that is already a hash. Adding a present value changes
  // nothing; a value that falls into a truncated subtree is not added.
  void add_already_hashed(const bytes32& value);

  // Whether `value` is in the set, and the proof of it: an inclusion proof
  // when it is, an exclusion proof when it is not. Throws SetError when the
  // value's path meets a truncated subtree (only in a decoded partial tree).
  std::pair<bool, Bytes> is_included_already_hashed(const bytes32& value) const;

 private:
  std::shared_ptr<const Node> root_;
};

// The partial tree a proof describes. Throws SetError on any malformation.
// Decoding is iterative and refuses paths longer than a value has bits.
MerkleSet deserialize_proof(ByteSpan proof);

// True exactly when `proof` decodes, its root equals `root`, and it shows
// `value` included (respectively not included). Never throws.
bool confirm_included_already_hashed(const bytes32& root, const bytes32& value, ByteSpan proof);
bool confirm_not_included_already_hashed(const bytes32& root, const bytes32& value, ByteSpan proof);

// The root of the set of `values` (duplicates count once), equal to the root
// of a MerkleSet to which they were all added, but computed without building
// the tree.
bytes32 compute_merkle_set_root(std::span<const bytes32> values);

}  // namespace morv
