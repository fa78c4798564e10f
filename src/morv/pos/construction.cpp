/*
 * Turns x values and pairs of nodes into new nodes by hashing fixed-layout inputs with SHA-256.
 * Each input starts with its own tag, which keeps the three kinds of hash apart. A digest is then
 * split into y, which decides what matches, and meta, which feeds the next level's hash.
 */
#include "morv/pos/construction.hpp"

#include <cstring>
#include <string_view>

// The incremental hasher is used even for one-shot hashes: it skips the
// per-call algorithm lookup of the one-shot path, which dominates at these
// input sizes.

namespace morv::pos {
namespace {

constexpr std::string_view kF1Tag = "morv pos f1";
constexpr std::string_view kFxTag = "morv pos fx";
constexpr std::string_view kQualityTag = "morv pos quality";

void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// `bits` must be 1 to 64, as a shift by 64 is undefined. A digest starting AB CD gives 0xABC for
// 12 bits.
std::uint64_t first_bits(const Digest32& h, int bits) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | h[i];
  return v >> (64 - bits);
}

// y uses at most the first 56 bits (k = 50) and meta the last 16 bytes, so they never overlap.
Node node_of(const Digest32& h, int k) {
  Node n;
  n.y = first_bits(h, y_bits(k));
  std::memcpy(n.meta.data(), h.data() + 32 - kMetaBytes, kMetaBytes);
  return n;
}

}  // namespace

Node f1(const PlotId& plot_id, int k, std::uint64_t x) {
  std::array<std::uint8_t, kF1Tag.size() + 1 + 32 + 8> in;
  std::uint8_t* p = in.data();
  std::memcpy(p, kF1Tag.data(), kF1Tag.size());
  p += kF1Tag.size();
  *p++ = static_cast<std::uint8_t>(k);
  std::memcpy(p, plot_id.data(), 32);
  p += 32;
  put_u64(p, x);
  return node_of(Sha256().update(in).finish(), k);
}

Node fx(int level, int k, const Meta& left, const Meta& right) {
  std::array<std::uint8_t, kFxTag.size() + 1 + 2 * kMetaBytes> in;
  std::uint8_t* p = in.data();
  std::memcpy(p, kFxTag.data(), kFxTag.size());
  p += kFxTag.size();
  *p++ = static_cast<std::uint8_t>(level);
  std::memcpy(p, left.data(), kMetaBytes);
  std::memcpy(p + kMetaBytes, right.data(), kMetaBytes);
  return node_of(Sha256().update(in).finish(), k);
}

// Not symmetric: the right entry must lie in the bucket after the left one's, with the last bucket
// followed by bucket 0.
bool matches(int k, std::uint64_t y_left, std::uint64_t y_right) {
  const std::uint64_t b = bucket_of(y_left);
  if (bucket_of(y_right) != (b + 1) % bucket_count(k)) return false;
  // The mask makes the distance wrap: residues 16380 and 5 are 9 apart, which is 3 squared and
  // matches when the left bucket is odd (m = 1).
  const std::uint32_t distance = (residue_of(y_right) - residue_of(y_left)) & (kBucketWidth - 1);
  const auto parity = static_cast<std::uint32_t>(b & 1);
  for (std::uint32_t m = 0; m < kTargetCount; ++m)
    if (target_distance(parity, m) == distance) return true;
  return false;
}

std::uint64_t challenge_prefix(const Challenge& challenge, int k) { return first_bits(challenge, k); }

Quality quality_of(const Challenge& challenge, std::uint64_t x_left, std::uint64_t x_right) {
  std::array<std::uint8_t, kQualityTag.size() + 32 + 16> in;
  std::uint8_t* p = in.data();
  std::memcpy(p, kQualityTag.data(), kQualityTag.size());
  p += kQualityTag.size();
  std::memcpy(p, challenge.data(), 32);
  p += 32;
  put_u64(p, x_left);
  put_u64(p + 8, x_right);
  return Sha256().update(in).finish();
}

}  // namespace morv::pos
