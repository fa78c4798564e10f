#include "morv/wallet/puzzles/merkle_tree.hpp"

#include <stdexcept>
#include <utility>

#include "morv/util/sha256.hpp"

namespace morv::puzzles {

bytes32 merkle_leaf_hash(const bytes32& leaf) {
  const std::uint8_t tag = 1;
  Sha256 h;
  h.update(std::span(&tag, 1)).update(leaf);
  return bytes32(h.finish());
}

bytes32 merkle_node_hash(const bytes32& left, const bytes32& right) {
  const std::uint8_t tag = 2;
  Sha256 h;
  h.update(std::span(&tag, 1)).update(left).update(right);
  return bytes32(h.finish());
}

MerkleTree::MerkleTree(std::vector<bytes32> leaves, TreeType type) : leaves_(std::move(leaves)), type_(type) {
  if (leaves_.empty()) throw std::invalid_argument("a merkle tree needs at least one leaf");
}

// Where the leaves [begin, end), at least two, divide into the two subtrees.
std::size_t MerkleTree::split(std::size_t begin, std::size_t end) const {
  if (type_ == TreeType::WATERFALL) return end - 1;
  return begin + (end - begin + 1) / 2;
}

bytes32 MerkleTree::root_of(std::size_t begin, std::size_t end) const {
  if (end - begin == 1) return merkle_leaf_hash(leaves_[begin]);
  const std::size_t mid = split(begin, end);
  return merkle_node_hash(root_of(begin, mid), root_of(mid, end));
}

bytes32 MerkleTree::calculate_root() const { return root_of(0, leaves_.size()); }

// Appends the siblings from the leaf upward and sets the path bits; the
// depth of the level is the number of siblings already listed. A bit is set
// only above a right subtree, so a set bit at depth d needs 2^d leaves in
// TREE and d = 0 in WATERFALL: 64 bits are plenty.
bool MerkleTree::proof_of(std::size_t begin, std::size_t end, const bytes32& leaf, MerkleProof& proof) const {
  if (end - begin == 1) return leaves_[begin] == leaf;
  const std::size_t mid = split(begin, end);
  if (proof_of(begin, mid, leaf, proof)) {
    proof.siblings.push_back(root_of(mid, end));
    return true;
  }
  if (proof_of(mid, end, leaf, proof)) {
    proof.path |= std::uint64_t{1} << proof.siblings.size();
    proof.siblings.push_back(root_of(begin, mid));
    return true;
  }
  return false;
}

std::optional<MerkleProof> MerkleTree::generate_proof(const bytes32& leaf) const {
  MerkleProof proof;
  if (!proof_of(0, leaves_.size(), leaf, proof)) return std::nullopt;
  return proof;
}

bytes32 simplify_merkle_proof(const bytes32& leaf_hash, const MerkleProof& proof) {
  bytes32 hash = leaf_hash;
  std::uint64_t path = proof.path;
  for (const bytes32& sibling : proof.siblings) {
    hash = (path & 1) ? merkle_node_hash(sibling, hash) : merkle_node_hash(hash, sibling);
    path >>= 1;
  }
  return hash;
}

Program list_to_binary_tree(std::span<const Program> objects) {
  if (objects.empty()) throw std::invalid_argument("list_to_binary_tree needs at least one object");
  if (objects.size() == 1) return objects[0];
  const std::size_t half = (objects.size() + 1) / 2;
  return Program::cons(list_to_binary_tree(objects.first(half)), list_to_binary_tree(objects.subspan(half)));
}

}  // namespace morv::puzzles
