#pragma once
// The hash of a set of coin ids that a block's additions merkle set holds
// beside each puzzle hash.

#include <span>

#include "morv/util/sized_bytes.hpp"

namespace morv {

// One id: SHA-256 of it. Otherwise the ids sorted in descending byte order,
// concatenated, hashed (nothing at all hashes the empty string).
bytes32 hash_coin_ids(std::span<const bytes32> ids);

}  // namespace morv
