/*
 * Recomputes a proof from its leaves up: f1 turns each unpacked x value into a node, then fx folds
 * matching neighbours, level by level, into one root. Only when the root agrees with the challenge
 * prefix is the quality derived, from the one pair of x values the challenge selects.
 */
#include "morv/pos/verifier.hpp"

#include <algorithm>

#include "morv/pos/bits.hpp"

namespace morv::pos {

std::optional<Quality> validate_proof(std::span<const std::uint8_t> plot_id_bytes, int k,
                                      std::span<const std::uint8_t> challenge_bytes,
                                      std::span<const std::uint8_t> proof) noexcept {
  // The exact lengths must hold before the fixed-size copies and the k-bit reads per leaf below.
  if (k < kMinK || k > kMaxK) return std::nullopt;
  if (plot_id_bytes.size() != 32 || challenge_bytes.size() != 32) return std::nullopt;
  if (proof.size() != static_cast<std::size_t>(proof_bytes(k))) return std::nullopt;

  PlotId plot_id;
  Challenge challenge;
  std::copy(plot_id_bytes.begin(), plot_id_bytes.end(), plot_id.begin());
  std::copy(challenge_bytes.begin(), challenge_bytes.end(), challenge.begin());

  std::array<std::uint64_t, kProofLeaves> xs;
  std::array<Node, kProofLeaves> nodes;
  for (int i = 0; i < kProofLeaves; ++i) {
    xs[i] = read_bits(proof, static_cast<std::uint64_t>(i) * k, k);
    nodes[i] = f1(plot_id, k, xs[i]);
  }
  // Level j combines the 2^(8-j) nodes of level j-1 pairwise, in place.
  int count = kProofLeaves;
  for (int level = 2; level <= kTableCount; ++level) {
    // Pair i reads slots 2i and 2i+1, so writing slot i leaves every later pair's input intact.
    for (int i = 0; i < count / 2; ++i) {
      const Node& left = nodes[2 * i];
      const Node& right = nodes[2 * i + 1];
      if (!matches(k, left.y, right.y)) return std::nullopt;
      nodes[i] = fx(level, k, left.meta, right.meta);
    }
    count /= 2;
  }
  if ((nodes[0].y >> kExtraBits) != challenge_prefix(challenge, k)) return std::nullopt;
  const int n = path_node(challenge);
  return quality_of(challenge, xs[2 * n], xs[2 * n + 1]);
}

}  // namespace morv::pos
