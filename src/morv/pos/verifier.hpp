#pragma once
// Verification of a proof of space (docs/proof-of-space.md, section 4).
// Consensus code: bit-exact on every platform. Thread-safe; never throws and
// never reads beyond its inputs, whatever bytes a peer sends.

#include <cstdint>
#include <optional>
#include <span>

#include "morv/pos/construction.hpp"

namespace morv::pos {

// The quality of `proof` for the plot `plot_id` (32 bytes) of size k and the
// 32-byte proof-of-space `challenge`, or nothing when any of them is invalid.
std::optional<Quality> validate_proof(std::span<const std::uint8_t> plot_id, int k,
                                      std::span<const std::uint8_t> challenge,
                                      std::span<const std::uint8_t> proof) noexcept;

}  // namespace morv::pos
