/*
 * Checks the hashes and the filter that commit to a block's generator, its references, its
 * additions and its removals. Each expected root is rebuilt from simpler hash functions, while the
 * filter is decoded again and queried.
 */
#include "morv/consensus/block_roots.hpp"

#include <gtest/gtest.h>

#include "morv/filter/compact_filter.hpp"
#include "morv/types/coin_ids.hpp"
#include "morv/util/merkle_set.hpp"

namespace morv {
namespace {

bytes32 b32(std::uint8_t v) { return bytes32(Bytes(32, v)); }

TEST(BlockRoots, GeneratorRoots) {
  EXPECT_EQ(compute_generator_root(std::nullopt), bytes32());
  const SerializedProgram program = SerializedProgram::fromhex("ff0180");
  EXPECT_EQ(compute_generator_root(program), std_hash(ByteSpan(program.bytes())));

  // An empty reference list has a fixed root of 0x01 bytes, not the hash of an empty string.
  EXPECT_EQ(compute_generator_refs_root({}), b32(0x01));
  const uint32 refs[] = {uint32(1), uint32(0x01020304)};
  const Bytes encoded = {0, 0, 0, 1, 1, 2, 3, 4};
  EXPECT_EQ(compute_generator_refs_root(refs), std_hash(ByteSpan(encoded)));
}

TEST(BlockRoots, AdditionsAreGroupedByPuzzleHash) {
  const Coin a1{b32(1), b32(0xa), uint64(1)};
  const Coin b1{b32(2), b32(0xb), uint64(2)};
  const Coin a2{b32(3), b32(0xa), uint64(3)};
  const bytes32 a_ids[] = {a1.name(), a2.name()};
  const bytes32 b_ids[] = {b1.name()};
  const bytes32 items[] = {b32(0xa), hash_coin_ids(a_ids), b32(0xb), hash_coin_ids(b_ids)};
  // The coin for 0xb sits between the two for 0xa, so grouping has to collect coins that are not
  // neighbours.
  const Coin additions[] = {a1, b1, a2};
  EXPECT_EQ(compute_additions_root(additions), compute_merkle_set_root(items));
  EXPECT_EQ(compute_additions_root({}), compute_merkle_set_root({}));
}

TEST(BlockRoots, FilterHoldsPuzzleHashesAndRemovals) {
  const Coin added{b32(1), b32(0xa), uint64(1)};
  const bytes32 removed = b32(0x77);
  const Bytes encoded = compute_transactions_filter(std::span(&added, 1), std::span(&removed, 1));
  const PyBIP158 filter = PyBIP158::decode(encoded);
  EXPECT_TRUE(filter.match(added.puzzle_hash));
  EXPECT_TRUE(filter.match(removed));
  // Additions enter by puzzle hash, so the new coin's own id must not match.
  EXPECT_FALSE(filter.match(added.name()));
}

}  // namespace
}  // namespace morv
