#pragma once
// The compact block filter: a Golomb-coded set of a block's created puzzle
// hashes and spent coin ids (and, in the mempool, of spend-bundle ids) with
// the consensus parameters of docs/compact-filter.md. Blocks commit to
// SHA-256 of `get_encoded()`, so the encoding depends only on the set of
// items, never on their order.
//
// Thread safety: immutable once built; const methods may run concurrently.

#include <cstdint>
#include <span>
#include <utility>

#include "morv/filter/golomb_coded_set.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// Golomb-Rice remainder bits.
inline constexpr unsigned kFilterP = 19;
// Inverse false-positive rate: about 1.497137 * 2^19, where Golomb-Rice
// coding with P = 19 is closest to optimal.
inline constexpr std::uint64_t kFilterM = 784931;
// First 16 bytes of SHA-256("morv compact block filter"); fixed, since a
// block's filter is built before the block's hash exists.
inline constexpr SipKey kFilterKey = {0xfb, 0x29, 0x01, 0x5f, 0x3f, 0x2c, 0x67, 0x14,
                                      0xdc, 0x8d, 0x8f, 0xcb, 0x0c, 0x93, 0x66, 0x47};
inline constexpr GcsParams kFilterParams{kFilterP, kFilterM, kFilterKey};

class PyBIP158 {
 public:
  // A block's filter: the added coins' puzzle hashes, then the removed coin
  // ids (the order does not matter; duplicates count once).
  explicit PyBIP158(std::span<const bytes32> items);

  // A filter received from a peer. Throws FilterError when it does not decode.
  static PyBIP158 decode(ByteSpan encoded);

  Bytes get_encoded() const { return set_.encode(); }
  // True for every item the filter was built from; for others, rarely (1/M).
  bool match(ByteSpan item) const { return set_.match(item); }

 private:
  explicit PyBIP158(GolombCodedSet set) : set_(std::move(set)) {}
  GolombCodedSet set_;
};

}  // namespace morv
