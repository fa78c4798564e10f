/*
 * Checks a Merkle set of 32-byte values from three sides: its root, the proofs it hands out, and
 * the refusal of proofs that do not fit. Small cases compare with bytes written out by hand,
 * larger ones with pinned roots or with compute_merkle_set_root, which must agree with the tree
 * built by adding values one at a time. is_included_already_hashed returns a flag and a proof, and
 * the confirm functions then judge that proof from the root and the value alone. The random tests
 * use fixed seeds, so their inputs repeat from run to run.
 */
#include "morv/util/merkle_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace morv {
namespace {

// Bytes not listed stay zero. The tree branches on bits from the top of byte 0 downwards, so {0,
// 0x80} sets bit 0, {0, 0x40} sets bit 1 and {31, 0x01} sets bit 255, the last.
bytes32 value_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  Digest32 v{};
  for (auto [i, b] : bytes) v[i] = b;
  return bytes32(v);
}

Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives 33 bytes, the type first. In the proofs below 0x00 is an empty child, 0x01 a terminal
// followed by its value, 0x02 a middle followed by its two children, and 0x03 a truncated subtree
// followed by its hash.
Bytes typed(std::uint8_t type, const bytes32& v) { return cat({Bytes{type}, v}); }

bytes32 hash_of(ByteSpan data) { return bytes32(sha256(data)); }

// The two-value root written out: 30 zero bytes, both type bytes, both values.
bytes32 pair_root(std::uint8_t t0, const bytes32& v0, std::uint8_t t1, const bytes32& v1) {
  // The hashed input is 30 + 2 + 32 + 32 = 96 bytes. The order of the arguments matters: the child
  // on the 0 side comes first.
  return hash_of(cat({Bytes(30, 0), Bytes{t0, t1}, v0, v1}));
}

// Adds the values in the order given and passes duplicates through, so callers can test both order
// and repetition.
MerkleSet set_of(const std::vector<bytes32>& values) {
  MerkleSet s;
  for (const auto& v : values) s.add_already_hashed(v);
  return s;
}

TEST(MerkleSet, EmptyAndSingleValueRoots) {
  const bytes32 v = value_with({{0, 0x5a}, {31, 0x01}});
  const bytes32 other = value_with({{0, 0xff}});

  MerkleSet empty;
  EXPECT_EQ(empty.get_root(), bytes32{});
  auto [in_empty, empty_proof] = empty.is_included_already_hashed(other);
  EXPECT_FALSE(in_empty);
  EXPECT_EQ(empty_proof, Bytes{0x00});
  EXPECT_TRUE(confirm_not_included_already_hashed(bytes32{}, other, empty_proof));
  EXPECT_EQ(compute_merkle_set_root({}), bytes32{});

  const MerkleSet one = set_of({v});
  // A lone value is hashed as its 33 typed bytes, without the padding that a pair gets.
  EXPECT_EQ(one.get_root(), hash_of(typed(0x01, v)));
  auto [in_one, one_proof] = one.is_included_already_hashed(v);
  EXPECT_TRUE(in_one);
  EXPECT_EQ(one_proof, typed(0x01, v));
  EXPECT_TRUE(confirm_included_already_hashed(one.get_root(), v, one_proof));
  // The proof that other is absent must show what the set holds in its place, here the single
  // terminal v.
  EXPECT_TRUE(confirm_not_included_already_hashed(one.get_root(), other, one.is_included_already_hashed(other).second));
}

TEST(MerkleSet, TwoValuesHashAsAPairWhereverTheyPart) {
  struct Case {
    std::string name;
    // The order matters because pair_root takes the 0 side first, and the smaller value has a 0 at
    // the first bit where the two differ.
    bytes32 a, b;  // a < b
  } cases[] = {
      {"differ in bit 0", value_with({{0, 0x00}}), value_with({{0, 0x80}})},
      {"differ in bit 1", value_with({{0, 0x00}}), value_with({{0, 0x40}})},
      {"differ in bit 9", value_with({{0, 0x80}, {1, 0x00}}), value_with({{0, 0x80}, {1, 0x40}})},
      {"differ in the last bit", value_with({{0, 0xff}, {31, 0x00}}), value_with({{0, 0xff}, {31, 0x01}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected root does not depend on how deep the values part: the one-sided levels above
    // the pair add nothing to the hash. In the bit 9 case, nine shared bits come before the split
    // at 0x40 of byte 1, yet the root is still the plain pair hash.
    const bytes32 want = pair_root(0x01, c.a, 0x01, c.b);
    EXPECT_EQ(set_of({c.a, c.b}).get_root(), want);
    EXPECT_EQ(set_of({c.b, c.a}).get_root(), want);
    // The larger value comes first, so the one-shot function has to order them itself.
    const std::vector<bytes32> values{c.b, c.a};
    EXPECT_EQ(compute_merkle_set_root(values), want);
  }
}

TEST(MerkleSet, ThreeValueRootAndProofAreExact) {
  const bytes32 a = value_with({{0, 0x00}});
  const bytes32 b = value_with({{0, 0x40}});
  const bytes32 c = value_with({{0, 0x80}});
  const MerkleSet s = set_of({c, a, b});
  const bytes32 h = pair_root(0x01, a, 0x01, b);
  // a starts with bits 00, b with 01 and c with 1. So a and b form a middle on the root's 0 side,
  // entered with type 0x02 and its hash h, while c sits directly on the 1 side as a terminal.
  EXPECT_EQ(s.get_root(), pair_root(0x02, h, 0x01, c));

  auto [included, proof] = s.is_included_already_hashed(a);
  EXPECT_TRUE(included);
  // A proof lists nodes depth first, the 0 side before the 1 side: root middle, inner middle, a,
  // b, c. That is 2 + 3 * 33 = 101 bytes.
  EXPECT_EQ(proof, cat({Bytes{0x02, 0x02}, typed(0x01, a), typed(0x01, b), typed(0x01, c)}));
  EXPECT_TRUE(confirm_included_already_hashed(s.get_root(), a, proof));
}

TEST(MerkleSet, LargerRootsArePinned) {
  // Blocks commit to these roots, so they must never drift. Computed by a
  // separate implementation of the same rules.
  std::vector<bytes32> hashes;
  for (std::uint8_t i = 0; i < 10; ++i) hashes.push_back(hash_of(Bytes{i}));
  std::vector<bytes32> shared_prefix;
  // These values share their first 31 bytes, so they part only within the last eight bits: 1, 2
  // and 3 have a 0 at bit 248, while 200 and 201 have a 1 there and part from each other at bit
  // 255.
  for (std::uint8_t last : {1, 2, 3, 200, 201}) {
    Digest32 v;
    v.fill(0xa5);
    v[31] = last;
    shared_prefix.emplace_back(v);
  }
  struct Case {
    std::string name;
    std::vector<bytes32> values;
    std::string root;
  } cases[] = {
      {"SHA-256 of the bytes 0 to 9", hashes, "d0778deb3a15543f41eb480a94244fcb4f846662cf4e91ab176cff9fba933f65"},
      {"values parting in the last byte", shared_prefix,
       "41bda3e89c34fc5bba1aadaead81aaa9503d4bd226a9c2bca3efdee5da201a49"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(set_of(c.values).get_root()), c.root);
    EXPECT_EQ(to_hex(compute_merkle_set_root(c.values)), c.root);
  }
}

TEST(MerkleSet, AddingTwiceChangesNothing) {
  const bytes32 a = value_with({{0, 0x12}});
  const bytes32 b = value_with({{0, 0x34}});
  MerkleSet s = set_of({a, b});
  const bytes32 before = s.get_root();
  s.add_already_hashed(a);
  s.add_already_hashed(b);
  EXPECT_EQ(s.get_root(), before);
}

TEST(MerkleSet, CopiesAreIndependent) {
  MerkleSet s = set_of({value_with({{0, 0x01}})});
  const MerkleSet copy = s;
  // If the copy shared nodes that adding changes in place, this would alter its root as well.
  s.add_already_hashed(value_with({{0, 0x02}}));
  EXPECT_NE(s.get_root(), copy.get_root());
  EXPECT_EQ(copy.get_root(), set_of({value_with({{0, 0x01}})}).get_root());
}

// Value families that reach the tree's corner cases: random values part
// near the root; values that share all but their last byte build long
// collapsed chains; values clustered in two far-apart groups put chains
// beside subtrees of several values.
std::vector<bytes32> family(int kind, std::size_t n, std::mt19937_64& rng) {
  std::vector<bytes32> out;
  for (std::size_t i = 0; i < n; ++i) {
    Digest32 v;
    for (auto& byte : v) byte = static_cast<std::uint8_t>(rng());
    if (kind == 1) {
      // Only the last byte stays random, so this family has at most 256 distinct values. A request
      // for 1000 therefore contains duplicates.
      std::fill(v.begin(), v.end() - 1, 0xa5);
    } else if (kind == 2) {
      // One draw picks the prefix for the whole value: 30 bytes of 0x00 or 30 of 0xff, with the
      // last two bytes left random. The two groups already part at bit 0.
      std::fill(v.begin(), v.end() - 2, (rng() & 1) ? 0x00 : 0xff);
    }
    out.emplace_back(v);
  }
  return out;
}

TEST(MerkleSet, RootIsIndependentOfOrderAndMatchesComputedRoot) {
  std::mt19937_64 rng(20261216);
  for (int kind = 0; kind < 3; ++kind) {
    for (std::size_t n : {2u, 3u, 5u, 17u, 200u, 1000u}) {
      SCOPED_TRACE("family " + std::to_string(kind) + ", " + std::to_string(n) + " values");
      std::vector<bytes32> values = family(kind, n, rng);
      // Some values more than once: a set counts each once.
      values.insert(values.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n / 3));
      const bytes32 root = set_of(values).get_root();
      EXPECT_EQ(compute_merkle_set_root(values), root);
      // Each round shuffles the previous order again, and both ways of computing the root must
      // still give the first result.
      for (int round = 0; round < 3; ++round) {
        std::shuffle(values.begin(), values.end(), rng);
        EXPECT_EQ(set_of(values).get_root(), root);
        EXPECT_EQ(compute_merkle_set_root(values), root);
      }
    }
  }
}

TEST(MerkleSet, ProofsOfMembersAndNonMembersCheck) {
  std::mt19937_64 rng(7);
  for (int kind = 0; kind < 3; ++kind) {
    for (std::size_t n : {1u, 2u, 3u, 40u, 300u}) {
      SCOPED_TRACE("family " + std::to_string(kind) + ", " + std::to_string(n) + " values");
      const std::vector<bytes32> members = family(kind, n, rng);
      const MerkleSet s = set_of(members);
      const bytes32 root = s.get_root();
      for (const auto& v : members) {
        auto [included, proof] = s.is_included_already_hashed(v);
        ASSERT_TRUE(included);
        EXPECT_TRUE(confirm_included_already_hashed(root, v, proof));
        // The same proof must not also pass for the opposite claim, so each one is put to both
        // functions.
        EXPECT_FALSE(confirm_not_included_already_hashed(root, v, proof));
      }
      // Non-members from the same family fall beside members, into empty
      // children of collapsed chains, and onto terminals.
      std::vector<bytes32> others = family(kind, 50, rng);
      for (const auto& v : members) {
        Digest32 neighbour = v.array();
        // Flipping the last bit gives a value that follows its member's path for 255 bits, the
        // closest a non-member can come.
        neighbour[31] ^= 0x01;
        others.emplace_back(neighbour);
      }
      for (const auto& v : others) {
        // A neighbour or a fresh random value may itself be a member, above all in family 1 with
        // its 256 possible values. Such a value would rightly be reported as included, so it is
        // left out.
        if (std::find(members.begin(), members.end(), v) != members.end()) continue;
        auto [included, proof] = s.is_included_already_hashed(v);
        ASSERT_FALSE(included);
        EXPECT_TRUE(confirm_not_included_already_hashed(root, v, proof));
        EXPECT_FALSE(confirm_included_already_hashed(root, v, proof));
      }
    }
  }
}

TEST(MerkleSet, ExclusionBesideACollapsedChainExpandsIt) {
  // Two values that part only in the last bit hang at the end of a chain of
  // 255 one-sided middle nodes; the chain's hash is the pair's. A value on
  // the other side of the root needs the chain spelled out to recompute it.
  const bytes32 a{};
  const bytes32 b = value_with({{31, 0x01}});
  const bytes32 v = value_with({{0, 0x80}});
  const MerkleSet s = set_of({a, b});
  ASSERT_EQ(s.get_root(), pair_root(0x01, a, 0x01, b));
  auto [included, proof] = s.is_included_already_hashed(v);
  EXPECT_FALSE(included);
  // The whole proof is 577 bytes: the root's type byte, 255 more middles for depths 1 to 255, two
  // terminals of 33 bytes, and 255 empty children. The empties come after the terminals because
  // each middle's 0 side is written out in full before its 1 side.
  Bytes want{0x02};
  for (int depth = 1; depth < 256; ++depth) want.push_back(0x02);
  want.push_back(0x01);
  want.insert(want.end(), a.begin(), a.end());
  want.push_back(0x01);
  want.insert(want.end(), b.begin(), b.end());
  // The chain's middles at depths 1 to 254 each have an empty child 1; the
  // one at depth 255 holds the pair. Last, the root's empty child 1.
  for (int depth = 1; depth < 255; ++depth) want.push_back(0x00);
  want.push_back(0x00);
  EXPECT_EQ(proof, want);
  EXPECT_TRUE(confirm_not_included_already_hashed(s.get_root(), v, proof));
}

TEST(MerkleSet, MalformedOrMismatchedProofsAreRefused) {
  const bytes32 a = value_with({{0, 0x00}});
  const bytes32 b = value_with({{0, 0x40}});
  const bytes32 c = value_with({{0, 0x80}});
  const MerkleSet s = set_of({a, b, c});
  const bytes32 root = s.get_root();
  const Bytes good = s.is_included_already_hashed(a).second;
  // The unaltered proof has to pass first, or the refusals below would show nothing.
  ASSERT_TRUE(confirm_included_already_hashed(root, a, good));

  // One bit differs, so a comparison of only part of the root could miss it.
  Digest32 flipped = root.array();
  flipped[5] ^= 0x10;
  const bytes32 wrong_root(flipped);

  // Each middle promises two children that never come. A decoder that recursed without a depth
  // limit would go a million calls deep before reaching the end of the input.
  const Bytes deep_middles(1'000'000, 0x02);
  Bytes deep_chain;  // one-sided middles with a truncated end, deeper than a value has bits
  // The bytes are complete as a tree: 300 middles, a truncated node of 33 bytes, then one empty
  // child to close each middle. What sets it apart is its depth, since a value has only 256 bits
  // to steer by.
  for (int i = 0; i < 300; ++i) deep_chain.push_back(0x02);
  deep_chain.push_back(0x03);
  deep_chain.insert(deep_chain.end(), 32, 0x77);
  for (int i = 0; i < 300; ++i) deep_chain.push_back(0x00);

  // All cases are put to both functions for the value a. In the last one the truncated node
  // carries the true hash of a and b, so the root can still be recomputed, but the path to a ends
  // at a hash that says nothing about whether a is there.
  struct Case {
    std::string name;
    bytes32 root;
    Bytes proof;
  } cases[] = {
      {"one byte appended", root, cat({good, Bytes{0x00}})},
      {"last byte dropped", root, Bytes(good.begin(), good.end() - 1)},
      {"empty proof", root, {}},
      {"wrong root", wrong_root, good},
      {"unknown type byte", root, cat({Bytes{0x04}, a})},
      {"a million nested middles", root, deep_middles},
      {"chain deeper than a value", root, deep_chain},
      {"terminal off its path", root, cat({Bytes{0x02, 0x02}, typed(0x01, c), typed(0x01, b), typed(0x01, a)})},
      {"two empty children", root, Bytes{0x02, 0x00, 0x00}},
      {"empty beside terminal", root, cat({Bytes{0x02, 0x00}, typed(0x01, c)})},
      {"terminal beside empty", root, cat({Bytes{0x02}, typed(0x01, a), Bytes{0x00}})},
      {"truncated on the path", root, cat({Bytes{0x02}, typed(0x03, pair_root(0x01, a, 0x01, b)), typed(0x01, c)})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(confirm_included_already_hashed(k.root, a, k.proof));
    EXPECT_FALSE(confirm_not_included_already_hashed(k.root, a, k.proof));
  }
  // An inclusion proof is no exclusion proof, and the other way round.
  EXPECT_FALSE(confirm_not_included_already_hashed(root, a, good));
  // 0xc0 starts with bits 11, so its path leads to the root's 1 side and ends on the terminal c.
  // Finding another value there is what shows its absence.
  const bytes32 absent = value_with({{0, 0xc0}});
  const Bytes exclusion = s.is_included_already_hashed(absent).second;
  EXPECT_TRUE(confirm_not_included_already_hashed(root, absent, exclusion));
  EXPECT_FALSE(confirm_included_already_hashed(root, absent, exclusion));
}

TEST(MerkleSet, NoSingleBitFlipOfAProofStillConfirms) {
  std::mt19937_64 rng(11);
  for (int kind = 0; kind < 3; ++kind) {
    const std::vector<bytes32> members = family(kind, 30, rng);
    const MerkleSet s = set_of(members);
    const bytes32 root = s.get_root();
    // Two members and one fresh value, so that inclusion and exclusion proofs are both covered. In
    // family 1 the fresh value may happen to be a member, which does no harm since an altered
    // proof must fail both checks.
    const std::vector<bytes32> probes = {members[0], members[17], family(kind, 1, rng)[0]};
    for (const auto& v : probes) {
      const Bytes proof = s.is_included_already_hashed(v).second;
      for (std::size_t bit = 0; bit < proof.size() * 8; ++bit) {
        // Starting from a new copy each time keeps exactly one bit changed.
        Bytes mutated = proof;
        // Bits are counted from the top of each byte: bit 10 is mask 0x20 in byte 1.
        mutated[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        ASSERT_FALSE(confirm_included_already_hashed(root, v, mutated)) << "kind " << kind << ", bit " << bit;
        ASSERT_FALSE(confirm_not_included_already_hashed(root, v, mutated)) << "kind " << kind << ", bit " << bit;
      }
    }
  }
}

TEST(MerkleSet, RandomBytesNeverConfirm) {
  std::mt19937_64 rng(12);
  const bytes32 root = set_of(family(0, 5, rng)).get_root();
  const bytes32 v = family(0, 1, rng)[0];
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 199, so the empty proof can come up too.
    Bytes junk(rng() % 200);
    // The values 0 to 3 are the four node types and 4 is unknown. Full random bytes would mostly
    // fail at the first type byte and seldom get deeper into the decoder.
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng() % 5);  // mostly valid type bytes
    EXPECT_FALSE(confirm_included_already_hashed(root, v, junk));
    EXPECT_FALSE(confirm_not_included_already_hashed(root, v, junk));
  }
}

TEST(MerkleSet, DecodedProofIsAPartialTreeWithTheSameRoot) {
  const bytes32 a = value_with({{0, 0x00}});
  const bytes32 b = value_with({{0, 0x40}});
  const bytes32 c = value_with({{0, 0x80}});
  const bytes32 d = value_with({{0, 0xc0}});
  const MerkleSet s = set_of({a, b, c, d});
  // The proof of a spells out a and b on the root's 0 side and carries only a hash for c and d.
  // That hash is enough to recompute the full root.
  const MerkleSet partial = deserialize_proof(s.is_included_already_hashed(a).second);
  EXPECT_EQ(partial.get_root(), s.get_root());
  // b was not asked for, but as the terminal beside a it is part of the proof and can be looked
  // up.
  EXPECT_TRUE(partial.is_included_already_hashed(b).first);
  // c and d are behind a truncated subtree in the proof of a.
  EXPECT_THROW(partial.is_included_already_hashed(d), SetError);
}

}  // namespace
}  // namespace morv
