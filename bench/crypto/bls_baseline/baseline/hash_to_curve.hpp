#pragma once
// Hashing byte strings onto G2 with the random-oracle suite
// BLS12381G2_XMD:SHA-256_SSWU_RO_ of RFC 9380: expand_message_xmd with
// SHA-256, simplified SWU on a curve 3-isogenous to the twist, the isogeny,
// and cofactor clearing. Thread-safe (pure functions). Internal to the
// signature library.

#include <cstdint>
#include <span>
#include <vector>

#include "baseline/points.hpp"

namespace morv::bls_baseline::detail {

// expand_message_xmd with SHA-256. Throws std::invalid_argument when
// out_len is 0 or above 255 * 32 bytes. A domain tag longer than 255 bytes is
// first hashed, as the standard prescribes.
std::vector<std::uint8_t> expand_message_xmd(std::span<const std::uint8_t> msg,
                                             std::span<const std::uint8_t> dst, std::size_t out_len);

// The two field elements of hash_to_field(msg, 2).
void hash_to_field_fp2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst, Fp2& u0,
                       Fp2& u1);

// One application of the map (SSWU then the isogeny); not in G2 yet.
G2Jacobian map_to_curve(const Fp2& u);

G2Jacobian hash_to_g2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst);

}  // namespace morv::bls_baseline::detail
