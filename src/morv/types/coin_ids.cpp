/*
 * Sorts a copy, so the result does not depend on the caller's order and the input stays untouched.
 */
#include "morv/types/coin_ids.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "morv/util/sha256.hpp"

namespace morv {

bytes32 hash_coin_ids(std::span<const bytes32> ids) {
  // Gives the same digest as the path below, without the copy and sort.
  if (ids.size() == 1) return bytes32(sha256(ids.front()));
  std::vector<bytes32> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  Sha256 h;
  for (const auto& id : sorted) h.update(id);
  return bytes32(h.finish());
}

}  // namespace morv
