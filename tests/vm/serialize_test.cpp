/*
 * Checks that a value has one byte form and that the functions reading it agree: values are
 * written, read back, measured and hashed, both from the tree and straight from the bytes, and the
 * results compared. Tables pin prefixes and error messages; later tests cover deep nesting,
 * allocator limits and random bytes. A node is read through the allocator that made it, so a value
 * moves between allocators as bytes or through copy_node.
 */
#include "morv/vm/serialize.hpp"

#include <gtest/gtest.h>

#include "morv/util/hex.hpp"
#include "morv/vm/eval_error.hpp"
#include "morv/vm/text_form.hpp"
#include "morv/vm/tree_hash.hpp"
#include "morv/vm/tree_ops.hpp"

namespace morv::vm {
namespace {

Bytes atom_of(std::size_t n, std::uint8_t fill = 0xaa) { return Bytes(n, fill); }

// A single byte below 0x80 is its own encoding, so its prefix is empty; other atoms carry their
// length in the prefix. The lengths sit on both sides of each step to a longer prefix: 63 fits in
// bf, 64 (0x40) needs c040, 8191 (0x1fff) fills dfff and 8192 (0x2000) moves on to e02000.
TEST(Serialize, AtomPrefixesAtEveryBoundary) {
  const struct {
    std::size_t len;
    std::uint8_t first;
    const char* prefix;
  } cases[] = {
      {0, 0, "80"},         {1, 0x00, ""},         {1, 0x7f, ""},         {1, 0x80, "81"},
      {1, 0xff, "81"},      {2, 0xaa, "82"},       {32, 0xaa, "a0"},      {48, 0xaa, "b0"},
      {63, 0xaa, "bf"},     {64, 0xaa, "c040"},    {8191, 0xaa, "dfff"},  {8192, 0xaa, "e02000"},
      {(1u << 20) - 1, 0xaa, "efffff"},            {1u << 20, 0xaa, "f0100000"},
  };
  for (const auto& c : cases) {
    Bytes atom = atom_of(c.len, c.first);
    Allocator a;
    const Bytes wire = node_to_bytes(a, a.new_atom(atom));
    Bytes expected = hexstr_to_bytes(c.prefix);
    expected.insert(expected.end(), atom.begin(), atom.end());
    ASSERT_EQ(wire, expected) << c.len;
    EXPECT_EQ(serialized_length(wire), wire.size());
    Allocator b;
    const NodePtr back = node_from_bytes(b, wire);
    EXPECT_EQ(Bytes(b.atom(back).begin(), b.atom(back).end()), atom) << c.len;
    EXPECT_EQ(tree_hash_from_bytes(wire), tree_hash_atom(atom));
  }
}

// Integers are signed, so 128 needs a leading zero byte and becomes the two-byte atom 820080,
// while 127 is the bare byte 7f. A proper list ends in nil, hence the closing 80 that the dotted
// (q . 1) lacks.
TEST(Serialize, PinnedForms) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"()", "80"},
      {"0", "80"},
      {"127", "7f"},
      {"128", "820080"},
      {"18446744073709551615", "8900ffffffffffffffff"},
      {"(1 2 3)", "ff01ff02ff0380"},
      {"(q . 1)", "ff0101"},
      {"(=)", "ff0980"},
      {"(c (q . 1) 1)", "ff04ffff0101ff0180"},
  };
  for (const auto& c : cases) {
    Allocator a;
    EXPECT_EQ(to_hex(node_to_bytes(a, assemble(a, c.text))), c.hex) << c.text;
    const NodePtr back = node_from_bytes(a, hexstr_to_bytes(c.hex));
    EXPECT_TRUE(node_equal(a, back, assemble(a, c.text))) << c.hex;
  }
}

// A length must use the shortest prefix that holds it: c03f spells 63, e01fff 8191 and f00fffff
// 1048575, and each fits the next shorter form. Likewise 8105 wraps a byte that must stand bare.
// Measuring and hashing take the bytes without an allocator, so they must reject the same inputs
// on their own.
TEST(Serialize, MalformedInputFails) {
  const struct {
    const char* hex;
    const char* why;
  } cases[] = {
      {"", "truncated value"},
      {"ff", "truncated value"},
      {"ff01", "truncated value"},
      {"82", "truncated atom"},
      {"8201", "truncated atom"},
      {"c0", "truncated atom length"},
      {"f7ffffff", "truncated atom"},  // a 128 MiB length with nothing behind it
      {"8105", "non-canonical one-byte atom"},
      {"c03f", "non-canonical atom length"},
      {"e01fff", "non-canonical atom length"},
      {"f00fffff", "non-canonical atom length"},
      {"f8", "invalid prefix byte"},
      {"fe", "invalid prefix byte"},
  };
  for (const auto& c : cases) {
    const Bytes b = hexstr_to_bytes(c.hex);
    Allocator a;
    try {
      node_from_bytes(a, b);
      ADD_FAILURE() << c.hex << " was accepted";
    } catch (const EvalError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.hex << ": " << e.what();
    }
    EXPECT_THROW(serialized_length(b), EvalError) << c.hex;
    EXPECT_THROW(tree_hash_from_bytes(b), EvalError) << c.hex;
  }
}

// The value is ff 01 02, three bytes long; the 80 ff behind it must not be consumed.
TEST(Serialize, WholeBufferRefusesTrailingBytesButStreamStopsAtTheValue) {
  const Bytes b = hexstr_to_bytes("ff010280ff");
  Allocator a;
  EXPECT_THROW(node_from_bytes(a, b), EvalError);
  EXPECT_EQ(serialized_length(b), 3u);
  const auto [node, used] = node_from_stream(a, b);
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(disassemble(a, node, false), "(1 . 2)");
}

// An atom is hashed behind a 01 byte, so nil, the empty atom, hashes that byte alone and the atom
// 1 hashes 01 01.
TEST(Serialize, TreeHashOfNilAndOfAPair) {
  Allocator a;
  EXPECT_EQ(tree_hash(a, kNil), sha256(hexstr_to_bytes("01")));
  const NodePtr p = assemble(a, "(1 . 2)");
  const Digest32 expected =
      tree_hash_pair(sha256(hexstr_to_bytes("0101")), sha256(hexstr_to_bytes("0102")));
  EXPECT_EQ(tree_hash(a, p), expected);
  EXPECT_EQ(tree_hash_from_bytes(node_to_bytes(a, p)), expected);
}

TEST(Serialize, PrecalculatedHashesStandForThemselves) {
  Allocator a;
  const NodePtr inner = assemble(a, "(c (q . 7) 1)");
  const Digest32 h = tree_hash(a, inner);
  const NodePtr outer_with_inner = a.new_pair(kOne, inner);
  const NodePtr outer_with_hash = a.new_pair(kOne, a.new_atom(h));
  // The listed digest makes the matching atom count as the subtree it was computed from. Without
  // the list the same atom is hashed as ordinary bytes, so the next check must differ.
  EXPECT_EQ(tree_hash_precalc(a, outer_with_hash, std::span(&h, 1)), tree_hash(a, outer_with_inner));
  EXPECT_NE(tree_hash(a, outer_with_hash), tree_hash(a, outer_with_inner));
}

// A million nested pairs, each way a walker could recurse: the walkers are
// iterative, so this neither overflows the stack nor takes long.
TEST(Serialize, MillionLevelNestingIsHandledIteratively) {
  constexpr std::size_t kDepth = 1'000'000;
  for (bool left : {true, false}) {
    Bytes wire;
    // Left nesting puts all the pair bytes first, then the innermost nil and the right-hand atoms.
    // A tree of kDepth pairs has kDepth + 1 atoms, and the last push_back supplies the extra one.
    if (left) {
      wire.assign(kDepth, 0xff);
      for (std::size_t i = 0; i < kDepth; ++i) wire.push_back(i == 0 ? 0x80 : 0x01);
      wire.push_back(0x01);
    } else {
      for (std::size_t i = 0; i < kDepth; ++i) {
        wire.push_back(0xff);
        wire.push_back(0x01);
      }
      wire.push_back(0x80);
    }
    Allocator a;
    const NodePtr n = node_from_bytes(a, wire);
    // Counted before the second read below, which builds into the same allocator.
    EXPECT_EQ(a.pair_count(), kDepth);
    EXPECT_EQ(node_to_bytes(a, n), wire);
    EXPECT_EQ(tree_hash(a, n), tree_hash_from_bytes(wire));
    Allocator b;
    const NodePtr copy = copy_node(a, n, b);
    EXPECT_EQ(node_to_bytes(b, copy), wire);
    const NodePtr again = node_from_bytes(a, wire);
    EXPECT_TRUE(node_equal(a, n, again));
    EXPECT_FALSE(disassemble(a, n).empty());
  }
}

TEST(Serialize, ArenaLimitsFailCleanly) {
  AllocatorLimits limits;
  // The list (1 2 3) takes three pairs, one for each element, so this limit is one short.
  limits.max_pairs = 2;
  Allocator a(limits);
  EXPECT_THROW(node_from_bytes(a, hexstr_to_bytes("ff01ff02ff0380")), EvalError);
  AllocatorLimits small_heap;
  small_heap.max_heap_bytes = 100;
  Allocator b(small_heap);
  EXPECT_THROW(b.new_atom(Bytes(200, 1)), EvalError);
}

}  // namespace
}  // namespace morv::vm

#include <random>

#include "morv/vm/run_program.hpp"

namespace morv::vm {
namespace {

// Random bytes either read as one canonical value, which writes back to the
// very bytes read, or fail with EvalError; whatever reads also runs as a
// program without anything but EvalError escaping.
TEST(Serialize, RandomBytesReadCanonicallyOrFailCleanly) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b(1 + rng() % 24);
    for (auto& x : b) {
      // Bias toward pair bytes and short atoms so that trees form.
      const unsigned r = rng() % 8;
      // Of eight draws, three give a pair byte, two a bare atom below 0x20 and three an arbitrary
      // byte.
      x = r < 3 ? 0xff : r < 5 ? static_cast<std::uint8_t>(rng() % 0x20) : static_cast<std::uint8_t>(rng());
    }
    Allocator a;
    NodePtr n;
    std::size_t used = 0;
    try {
      std::tie(n, used) = node_from_stream(a, b);
    } catch (const EvalError&) {
      continue;
    }
    ++parsed;
    EXPECT_EQ(node_to_bytes(a, n), Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(used)));
    // Hashing gets the whole buffer, so it must stop at the end of the first value just as the
    // stream read does.
    EXPECT_EQ(tree_hash(a, n), tree_hash_from_bytes(b));
    try {
      // The value serves as both program and environment and may loop, so the cost limit is what
      // ends such a run, with an EvalError.
      run_program(a, n, n, 100'000, round % 2 ? MEMPOOL_MODE : 0);
    } catch (const EvalError&) {
    }
  }
  // Guards against the loop passing because nearly every input was rejected.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace morv::vm
