/*
 * Checks how environment paths are extended, joined and turned back into atoms, and that zero in
 * any length is rejected as a path.
 */
#include <gtest/gtest.h>

#include <vector>

#include "morv/stages/node_path.hpp"

namespace morv::stages {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The optional is dereferenced unchecked, so the atom must not be zero.
NodePath path(Bytes atom) { return *NodePath::from_atom(atom); }

TEST(NodePath, ComposesAndPrintsAsTheVmReadsPaths) {
  struct Case {
    NodePath path;
    Bytes short_path;
    Bytes signed_path;
  };
  // A new step goes in just below the leading 1 bit: 5 is 101, its first is 1001 (9) and its rest
  // 1101 (0x0d).
  const Case cases[] = {
      {NodePath::top(), {0x01}, {0x01}},
      {NodePath::left(), {0x02}, {0x02}},
      {NodePath::right(), {0x03}, {0x03}},
      {path({5}).first(), {0x09}, {0x09}},
      {path({5}).rest(), {0x0d}, {0x0d}},
      {NodePath::left() + path({5}), {0x0a}, {0x0a}},
      {path({0x40}).first(), {0x80}, {0x00, 0x80}},
      {path({0x40}).rest(), {0xc0}, {0x00, 0xc0}},
      {path({0x00, 0x07}), {0x07}, {0x07}},
      {path({0x01, 0x00}).rest(), {0x03, 0x00}, {0x03, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.as_short_path(), c.short_path);
    EXPECT_EQ(c.path.as_path(), c.signed_path);
    EXPECT_EQ(*NodePath::from_atom(c.short_path), c.path);
  }
  // Steps run from the low bit up.
  EXPECT_EQ(path({0x0b}).steps(), (std::vector<bool>{true, true, false}));
}

TEST(NodePath, ZeroIsNoPath) {
  for (const Bytes& zero : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x00}}) EXPECT_FALSE(NodePath::from_atom(zero));
}

}  // namespace
}  // namespace morv::stages
