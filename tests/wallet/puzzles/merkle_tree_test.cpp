/*
 * Checks Merkle roots, membership proofs and the folding of a program list into pairs against
 * trees written out by hand. Expected hashes are built with the library's own leaf and node hash
 * functions, so the tests pin the shape of a tree and not the hash formula. Folding a proof back
 * to a root ties proof generation to root calculation.
 */
#include "morv/wallet/puzzles/merkle_tree.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace morv::puzzles {
namespace {

bytes32 leaf(std::uint8_t b) { return bytes32::from_bytes(std::vector<std::uint8_t>(32, b)); }
bytes32 L(std::uint8_t b) { return merkle_leaf_hash(leaf(b)); }
bytes32 N(const bytes32& l, const bytes32& r) { return merkle_node_hash(l, r); }

TEST(MerkleTree, RootsAndProofs) {
  struct Case {
    std::string name;
    int leaves;
    TreeType type;
    bytes32 root;
  };
  // Three leaves give the same root for both types; five tell them apart: TREE splits 3 + 2, while
  // WATERFALL adds one leaf on the right per level.
  const Case cases[] = {
      {"1 leaf", 1, TreeType::TREE, L(1)},
      {"1 leaf, waterfall", 1, TreeType::WATERFALL, L(1)},
      {"2 leaves", 2, TreeType::TREE, N(L(1), L(2))},
      {"2 leaves, waterfall", 2, TreeType::WATERFALL, N(L(1), L(2))},
      {"3 leaves: two left", 3, TreeType::TREE, N(N(L(1), L(2)), L(3))},
      {"3 leaves, waterfall", 3, TreeType::WATERFALL, N(N(L(1), L(2)), L(3))},
      {"5 leaves: three left", 5, TreeType::TREE, N(N(N(L(1), L(2)), L(3)), N(L(4), L(5)))},
      {"5 leaves, waterfall", 5, TreeType::WATERFALL, N(N(N(N(L(1), L(2)), L(3)), L(4)), L(5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bytes32> leaves;
    for (int i = 1; i <= c.leaves; ++i) leaves.push_back(leaf(static_cast<std::uint8_t>(i)));
    const MerkleTree tree(leaves, c.type);
    EXPECT_EQ(tree.calculate_root(), c.root);
    for (const bytes32& l : leaves) {
      const std::optional<MerkleProof> proof = tree.generate_proof(l);
      ASSERT_TRUE(proof);
      // The proof leaves out the leaf's own hash, so folding has to start from merkle_leaf_hash(l)
      // and not from the raw leaf.
      EXPECT_EQ(simplify_merkle_proof(merkle_leaf_hash(l), *proof), c.root);
    }
    // The leaves run from 1 to at most 5, so 0xff is never in the tree and must give an empty
    // optional.
    EXPECT_FALSE(tree.generate_proof(leaf(0xff)));
  }
}

// The path's bits say on which side the leaf lies, lowest bit at the leaf.
TEST(MerkleTree, ProofShapes) {
  const MerkleTree two({leaf(1), leaf(2)});
  EXPECT_EQ(two.generate_proof(leaf(1)), (MerkleProof{0, {L(2)}}));
  EXPECT_EQ(two.generate_proof(leaf(2)), (MerkleProof{1, {L(1)}}));
  // Five leaves: ((1 2) 3) (4 5); leaf 3 is right of (1 2), left at the top.
  const MerkleTree five({leaf(1), leaf(2), leaf(3), leaf(4), leaf(5)});
  EXPECT_EQ(five.generate_proof(leaf(3)), (MerkleProof{0b01, {N(L(1), L(2)), N(L(4), L(5))}}));
  // Leaf 5 is a right child at both levels, so both bits are set; the sibling hashes run from the
  // leaf upwards too.
  EXPECT_EQ(five.generate_proof(leaf(5)), (MerkleProof{0b11, {L(4), N(N(L(1), L(2)), L(3))}}));
  EXPECT_THROW(MerkleTree({}), std::invalid_argument);
}

// The split is that of TREE: the left half takes the extra item, so 5 is 3 + 2 and 3 is 2 + 1. A
// single item stays bare.
TEST(MerkleUtils, ListToBinaryTree) {
  const auto atoms = [](int n) {
    std::vector<Program> out;
    for (int i = 1; i <= n; ++i) out.push_back(Program::integer(i));
    return out;
  };
  const auto c = [](const Program& a, const Program& b) { return Program::cons(a, b); };
  const auto a = [](int i) { return Program::integer(i); };
  EXPECT_EQ(list_to_binary_tree(atoms(1)), a(1));
  EXPECT_EQ(list_to_binary_tree(atoms(2)), c(a(1), a(2)));
  EXPECT_EQ(list_to_binary_tree(atoms(3)), c(c(a(1), a(2)), a(3)));
  EXPECT_EQ(list_to_binary_tree(atoms(5)), c(c(c(a(1), a(2)), a(3)), c(a(4), a(5))));
  EXPECT_THROW(list_to_binary_tree(atoms(0)), std::invalid_argument);
}

}  // namespace
}  // namespace morv::puzzles
