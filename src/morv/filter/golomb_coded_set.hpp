#pragma once
// A Golomb-coded set: a compact, probabilistic set of byte strings. Each
// item is hashed onto [0, N * M) and the sorted values are stored as
// Golomb-Rice coded differences. Every member matches; any other item
// matches with probability about 1/M. The byte format is described in
// docs/compact-filter.md; the consensus parameters live in compact_filter.hpp.
//
// Thread safety: immutable once built; const methods may run concurrently.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "morv/filter/siphash.hpp"
#include "morv/util/hex.hpp"

namespace morv {

// An encoding that does not decode: a peer's fault.
class FilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GcsParams {
  unsigned p;      // remainder bits of the Golomb-Rice code, 1 to 32
  std::uint64_t m; // inverse false-positive rate, at least 1
  SipKey key;
};

class GolombCodedSet {
 public:
  // The set of `items`; an item listed twice counts once, and the result
  // does not depend on the order of the list.
  GolombCodedSet(const GcsParams& params, std::span<const ByteSpan> items);

  // Decodes an encoding, refusing (FilterError) anything an honest builder
  // cannot produce; reserves memory only for elements whose bits are present.
  static GolombCodedSet decode(const GcsParams& params, ByteSpan encoded);

  Bytes encode() const;
  bool match(ByteSpan item) const;
  // The number of distinct items the set was built from.
  std::uint64_t size() const { return n_; }

 private:
  GolombCodedSet(const GcsParams& params, std::uint64_t n, std::vector<std::uint64_t> values);
  std::uint64_t map_item(ByteSpan item) const;

  GcsParams params_;
  std::uint64_t n_ = 0;
  std::uint64_t range_ = 0;             // N * M
  std::vector<std::uint64_t> values_;   // sorted, each below range_
};

}  // namespace morv
