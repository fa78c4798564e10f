#pragma once
// The proof-of-space construction shared by the verifier, the plotter and the
// prover: parameters, the hashed functions, the matching rule and the quality
// (docs/proof-of-space.md, sections 2 to 4). Everything here is consensus.
// Pure functions; thread-safe.

#include <array>
#include <cstdint>
#include <span>

#include "morv/util/sha256.hpp"

namespace morv::pos {

inline constexpr int kMinK = 18;  // below this the bucket count (2^(k-8)) gets too small for stable tables
inline constexpr int kMaxK = 50;
inline constexpr int kTableCount = 7;
inline constexpr int kProofLeaves = 64;  // 2^(kTableCount - 1)
inline constexpr int kExtraBits = 6;     // y has k + 6 bits: 2^6 candidate partners per entry
inline constexpr int kBucketBits = 14;
inline constexpr std::uint32_t kBucketWidth = 1u << kBucketBits;
inline constexpr int kTargetCount = 64;  // one expected match per entry with ~256 entries per bucket
inline constexpr int kMetaBytes = 16;
inline constexpr int kOffsetBits = 10;   // right minus left position averages ~256, stays below 700
inline constexpr std::uint32_t kMaxOffset = (1u << kOffsetBits) - 1;
inline constexpr int kPathBits = kTableCount - 2;  // levels 7..3 each choose a child

using Meta = std::array<std::uint8_t, kMetaBytes>;
using PlotId = Digest32;
using Challenge = Digest32;
using Quality = Digest32;

inline constexpr int y_bits(int k) { return k + kExtraBits; }
inline constexpr std::uint64_t bucket_count(int k) { return std::uint64_t{1} << (y_bits(k) - kBucketBits); }
inline constexpr std::uint64_t bucket_of(std::uint64_t y) { return y >> kBucketBits; }
inline constexpr std::uint32_t residue_of(std::uint64_t y) { return static_cast<std::uint32_t>(y & (kBucketWidth - 1)); }
inline constexpr int proof_bytes(int k) { return kProofLeaves * k / 8; }

// The residue distance (2m + parity)^2 of target m of a left entry whose
// bucket has the given parity. Distinct for m in [0, 64) and below 2^14.
inline constexpr std::uint32_t target_distance(std::uint32_t parity, std::uint32_t m) {
  const std::uint32_t d = 2 * m + parity;
  return d * d;
}

struct Node {
  std::uint64_t y = 0;
  Meta meta{};
};

Node f1(const PlotId& plot_id, int k, std::uint64_t x);

// The level-`level` node (2..7) made of a matching left and right node.
Node fx(int level, int k, const Meta& left, const Meta& right);

bool matches(int k, std::uint64_t y_left, std::uint64_t y_right);

// The first k bits of a challenge, as an integer.
std::uint64_t challenge_prefix(const Challenge& challenge, int k);

// Index (0..31) of the level-2 node on the challenge's path through a tree.
inline int path_node(const Challenge& challenge) { return challenge[31] & ((1 << kPathBits) - 1); }

Quality quality_of(const Challenge& challenge, std::uint64_t x_left, std::uint64_t x_right);

}  // namespace morv::pos
