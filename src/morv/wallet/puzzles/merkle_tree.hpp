#pragma once
// Merkle trees of 32-byte leaves and their proofs, as clawback, credential
// and data-layer puzzles check them (docs/puzzles.md, "Merkle trees").
//
// Leaf hash sha256(01 ‖ leaf), node hash sha256(02 ‖ left ‖ right). A proof
// is the path (bit i set when the leaf lies in the right subtree i levels
// above it) and the sibling hashes from the leaf upward.
//
// Immutable values: thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morv/types/program.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv::puzzles {

enum class TreeType : std::uint8_t {
  TREE = 1,       // each list split at its ceiling half: the first ⌈n/2⌉ leaves left
  WATERFALL = 2,  // all leaves but the last left, the last right
};

struct MerkleProof {
  std::uint64_t path = 0;
  std::vector<bytes32> siblings;  // from the leaf upward
  friend bool operator==(const MerkleProof&, const MerkleProof&) = default;
};

class MerkleTree {
 public:
  // std::invalid_argument for an empty list of leaves.
  explicit MerkleTree(std::vector<bytes32> leaves, TreeType type = TreeType::TREE);

  bytes32 calculate_root() const;
  // None when `leaf` is not one of the leaves.
  std::optional<MerkleProof> generate_proof(const bytes32& leaf) const;

 private:
  std::size_t split(std::size_t begin, std::size_t end) const;
  bytes32 root_of(std::size_t begin, std::size_t end) const;
  bool proof_of(std::size_t begin, std::size_t end, const bytes32& leaf, MerkleProof& proof) const;

  std::vector<bytes32> leaves_;
  TreeType type_;
};

bytes32 merkle_leaf_hash(const bytes32& leaf);
bytes32 merkle_node_hash(const bytes32& left, const bytes32& right);

// The root reached from `leaf_hash` (already a leaf hash) along a proof.
bytes32 simplify_merkle_proof(const bytes32& leaf_hash, const MerkleProof& proof);

// A balanced binary tree of the objects: one object stands alone, otherwise
// the first ⌈n/2⌉ form the left subtree and the rest the right.
// std::invalid_argument for an empty list.
Program list_to_binary_tree(std::span<const Program> objects);

}  // namespace morv::puzzles
