#pragma once
// Integers modulo the group order r, as 32-byte big-endian strings: the
// private keys. Every function runs in time independent of the values.
// Internal to the signature library.

#include <array>
#include <cstdint>
#include <span>

namespace morv::bls_baseline::detail {

using Scalar = std::array<std::uint8_t, 32>;

// r = 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001.
bool is_below_order(const Scalar& s);
// A big-endian integer of any length, reduced mod r.
Scalar reduce_mod_order(std::span<const std::uint8_t> be);
Scalar add_mod_order(const Scalar& a, const Scalar& b);
bool is_zero(const Scalar& s);

}  // namespace morv::bls_baseline::detail
