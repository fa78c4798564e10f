// Hashes, proofs, the tree-file node record and the error texts.

#include <gtest/gtest.h>

#include "morv/data_layer/data_layer_util.hpp"
#include "morv/util/sha256.hpp"

namespace morv::data_layer {
namespace {

bytes32 filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return bytes32(a);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds the expected hash by hand and again through `Program`, so the leaf hash is tied to the
// tree hash of the pair (key . value). An atom hashes as sha256(1 || bytes) and a pair as sha256(2
// || left || right). For an empty key and value both halves are sha256(01), which gives a preimage
// of 65 bytes.
TEST(DataLayerHashes, EqualTheTreeHashOfThePair) {
  const std::uint8_t one[1] = {1};
  const Digest32 atom = sha256(one);
  Bytes preimage{2};
  preimage.insert(preimage.end(), atom.begin(), atom.end());
  preimage.insert(preimage.end(), atom.begin(), atom.end());
  EXPECT_EQ(leaf_hash({}, {}), bytes32(sha256(preimage)));
  EXPECT_EQ(leaf_hash({}, {}), bytes32(Program::cons(Program(), Program()).get_tree_hash()));

  const Bytes key = text("key"), value = text("a value");
  const Program pair = Program::cons(Program::atom(key), Program::atom(value));
  EXPECT_EQ(leaf_hash(key, value), bytes32(pair.get_tree_hash()));
  // Key and value do not commute.
  EXPECT_NE(leaf_hash(key, value), leaf_hash(value, key));

  const bytes32 a = leaf_hash(text("a"), text("1")), b = leaf_hash(text("b"), text("2"));
  EXPECT_NE(internal_hash(a, b), internal_hash(b, a));
  // Each leaf is itself a pair, so the parent of two leaves equals the tree hash of a pair of
  // pairs.
  const Program tree = Program::cons(Program::cons(Program::atom(text("a")), Program::atom(text("1"))),
                                     Program::cons(Program::atom(text("b")), Program::atom(text("2"))));
  EXPECT_EQ(internal_hash(a, b), bytes32(tree.get_tree_hash()));
  // The side says where the other hash `b` goes, not where `a` is: LEFT puts `b` first.
  EXPECT_EQ(calculate_internal_hash(a, Side::LEFT, b), internal_hash(b, a));
  EXPECT_EQ(calculate_internal_hash(a, Side::RIGHT, b), internal_hash(a, b));
}

TEST(DataLayerNodes, OtherChild) {
  const InternalNode node{internal_hash(filled(1), filled(2)), filled(1), filled(2)};
  EXPECT_EQ(node.other_child_hash(filled(1)), filled(2));
  EXPECT_EQ(node.other_child_hash(filled(2)), filled(1));
  // The answer is the side of the sibling, so passing the left child's hash gives RIGHT.
  EXPECT_EQ(node.other_child_side(filled(1)), Side::RIGHT);
  EXPECT_EQ(node.other_child_side(filled(2)), Side::LEFT);
  // The unary plus turns each lambda into a plain function pointer. Without it the two have
  // different types and cannot share one braced list.
  for (auto call : {+[](const InternalNode& n) { (void)n.other_child_hash(filled(3)); },
                    +[](const InternalNode& n) { (void)n.other_child_side(filled(3)); }}) {
    // Caught by hand because the message is checked as well as the type.
    try {
      call(node);
      ADD_FAILURE() << "a stranger's hash was accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "provided hash not present");
    }
  }
}

TEST(DataLayerSide, MarshalsLowerCaseAndReadsAnyCase) {
  EXPECT_EQ(marshal_side(Side::LEFT), "left");
  EXPECT_EQ(marshal_side(Side::RIGHT), "right");
  for (const char* t : {"left", "LEFT", "Left", "lEfT"}) EXPECT_EQ(unmarshal_side(t), Side::LEFT) << t;
  for (const char* t : {"right", "RIGHT", "Right"}) EXPECT_EQ(unmarshal_side(t), Side::RIGHT) << t;
  // The whole word must match: "lefty" is refused although it begins with a valid side.
  for (const char* t : {"", "up", "0", "lefty"}) EXPECT_THROW(unmarshal_side(t), ValueError) << t;
  EXPECT_EQ(other_side(Side::LEFT), Side::RIGHT);
  EXPECT_EQ(other_side(Side::RIGHT), Side::LEFT);
}

TEST(DataLayerSerializedNode, GoldenBytesAndRefusals) {
  const SerializedNode leaf{true, text("k"), text("vv")};
  // Reads as flag 01, length 00000001, key 6b, length 00000002, value 7676. Lengths are four
  // bytes, big-endian.
  EXPECT_EQ(to_hex(leaf.to_bytes()), "01000000016b000000027676");
  EXPECT_EQ(SerializedNode::from_bytes(leaf.to_bytes()), leaf);

  const SerializedNode internal{false, filled(0xaa).to_bytes(), filled(0xbb).to_bytes()};
  const Bytes encoded = internal.to_bytes();
  // One flag byte plus two hashes of 4 + 32 bytes each: 1 + 36 + 36 = 73.
  ASSERT_EQ(encoded.size(), 73u);
  EXPECT_EQ(encoded[0], 0);
  EXPECT_EQ(to_hex(ByteSpan(encoded).subspan(1, 4)), "00000020");
  EXPECT_EQ(SerializedNode::from_bytes(encoded), internal);
  EXPECT_TRUE((streamable_fields_in_declaration_order<SerializedNode>()));

  Bytes bad_flag = leaf.to_bytes();
  // Only 0 and 1 are accepted as a flag.
  bad_flag[0] = 2;
  EXPECT_THROW(SerializedNode::from_bytes(bad_flag), ValueError);
  Bytes leftover = leaf.to_bytes();
  // Bytes left after the last field are an error, not ignored.
  leftover.push_back(0);
  EXPECT_THROW(SerializedNode::from_bytes(leftover), ValueError);
  Bytes short_read = leaf.to_bytes();
  // The value's length still says 2 while one byte remains.
  short_read.pop_back();
  EXPECT_THROW(SerializedNode::from_bytes(short_read), ValueError);
}

// A proof of `leaf` under siblings listed from the leaf's parent upward.
ProofOfInclusion make_proof(const bytes32& leaf, const std::vector<std::pair<Side, bytes32>>& siblings) {
  // `running` is the hash of the subtree built so far. Each layer combines it with a sibling, and
  // the result is the input of the next layer, so the order of `siblings` decides the root.
  ProofOfInclusion proof{leaf, {}};
  bytes32 running = leaf;
  for (const auto& [side, hash] : siblings) {
    proof.layers.push_back(ProofOfInclusionLayer::from_hashes(running, side, hash));
    running = proof.layers.back().combined_hash;
  }
  return proof;
}

TEST(DataLayerProofs, RootOnly) {
  const ProofOfInclusion proof = make_proof(filled(7), {});
  // With no layers the node is its own root.
  EXPECT_EQ(proof.root_hash(), filled(7));
  EXPECT_EQ(proof.sibling_sides_integer(), "0");
  EXPECT_TRUE(proof.sibling_hashes().empty());
  EXPECT_TRUE(proof.valid());
  // The sides integer 0 is the empty atom and an empty sibling list is nil, so both items equal
  // `Program()`.
  EXPECT_EQ(proof.as_program(), Program::list(std::vector<Program>{Program(), Program()}));
}

TEST(DataLayerProofs, SiblingBitsFollowTheLayers) {
  // A right child at the lowest level (sibling on the left: 1), then a left
  // child one level up (sibling on the right: 0).
  const ProofOfInclusion proof = make_proof(filled(1), {{Side::LEFT, filled(2)}, {Side::RIGHT, filled(3)}});
  // Layer i sets bit i when its sibling is on the left: 1 * 1 + 0 * 2 = 1. The swapped sides
  // further down give 0 * 1 + 1 * 2 = 2.
  EXPECT_EQ(proof.sibling_sides_integer(), "1");
  EXPECT_EQ(proof.sibling_hashes(), (std::vector<bytes32>{filled(2), filled(3)}));
  EXPECT_EQ(proof.root_hash(), internal_hash(internal_hash(filled(2), filled(1)), filled(3)));
  EXPECT_TRUE(proof.valid());
  const Program expected = Program::list(std::vector<Program>{
      Program::integer(1),
      Program::list(std::vector<Program>{Program::atom(filled(2)), Program::atom(filled(3))})});
  EXPECT_EQ(proof.as_program(), expected);
  EXPECT_EQ(make_proof(filled(1), {{Side::RIGHT, filled(2)}, {Side::LEFT, filled(3)}}).sibling_sides_integer(), "2");
}

TEST(DataLayerProofs, AnyTamperedFieldIsInvalid) {
  const ProofOfInclusion good =
      make_proof(filled(1), {{Side::LEFT, filled(2)}, {Side::RIGHT, filled(3)}, {Side::LEFT, filled(4)}});
  ASSERT_TRUE(good.valid());
  for (std::size_t i = 0; i < good.layers.size(); ++i) {
    // Each copy gets a single change, so a failure names the field and layer that went unnoticed.
    // All the fills differ from one another, so every change really alters the hash.
    ProofOfInclusion combined = good, side = good, sibling = good;
    combined.layers[i].combined_hash = filled(9);
    side.layers[i].other_hash_side = other_side(side.layers[i].other_hash_side);
    sibling.layers[i].other_hash = filled(9);
    EXPECT_FALSE(combined.valid()) << i;
    EXPECT_FALSE(side.valid()) << i;
    EXPECT_FALSE(sibling.valid()) << i;
  }
  ProofOfInclusion node = good;
  node.node_hash = filled(9);
  EXPECT_FALSE(node.valid());
}

// Seventy siblings on the left set bits 0 to 69, more than a 64-bit integer can hold, so the sides
// must be kept in a wider type.
TEST(DataLayerProofs, SeventyLayersPassSixtyFourBits) {
  std::vector<std::pair<Side, bytes32>> siblings;
  for (int i = 0; i < 70; ++i) siblings.emplace_back(Side::LEFT, filled(static_cast<std::uint8_t>(i)));
  const ProofOfInclusion proof = make_proof(filled(200), siblings);
  EXPECT_TRUE(proof.valid());
  EXPECT_EQ(proof.sibling_sides_integer(), "1180591620717411303423");  // 2^70 - 1
  const Program program = proof.as_program();
  // Seventy bits are 6 + 64, hence 3f followed by eight ff bytes. The top bit of 3f is clear, so
  // the signed atom needs no leading zero byte.
  EXPECT_EQ(to_hex(program.first().as_atom()), "3fffffffffffffffff");
  EXPECT_EQ(program.rest().first().as_iter().size(), 70u);
  // The sibling of the lowest layer comes first in the list, matching bit 0 of the integer.
  EXPECT_EQ(bytes32(program.rest().first().first().as_atom()), filled(0));
}

TEST(DataLayerErrors, Texts) {
  EXPECT_STREQ(TreeGenerationIncrementingError({filled(1), filled(2)}).what(),
               ("Found trees with generations not properly incrementing:\n    " + filled(1).to_string() + "\n    " +
                filled(2).to_string())
                   .c_str());
  EXPECT_STREQ(NodeHashError({filled(3)}).what(),
               ("Found nodes with incorrect hashes:\n    " + filled(3).to_string()).c_str());
  // The key is shown in hex: "ab" is the bytes 61 62.
  EXPECT_STREQ(KeyNotFoundError(text("ab")).what(), "Key not found: 6162");
  // Binding to a const reference keeps the temporary alive for the next line and shows that the
  // text survives access through the base class. An empty list leaves the heading alone, with no
  // newline after it.
  const IntegrityError& base = NodeHashError({});
  EXPECT_STREQ(base.what(), "Found nodes with incorrect hashes:");
}

}  // namespace
}  // namespace morv::data_layer
