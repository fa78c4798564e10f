/*
 * Builds and decodes filters over 32-byte items by passing them as byte spans to GolombCodedSet,
 * with the same fixed parameters both ways.
 */
#include "morv/filter/compact_filter.hpp"

#include <vector>

namespace morv {
namespace {

GolombCodedSet build(std::span<const bytes32> items) {
  const std::vector<ByteSpan> spans(items.begin(), items.end());
  return GolombCodedSet(kFilterParams, spans);
}

}  // namespace

PyBIP158::PyBIP158(std::span<const bytes32> items) : set_(build(items)) {}

PyBIP158 PyBIP158::decode(ByteSpan encoded) { return PyBIP158(GolombCodedSet::decode(kFilterParams, encoded)); }

}  // namespace morv
