#pragma once
// Deterministic integers from SHA-256, shared by the discriminant derivation
// and the hash to a prime (docs/vdf.md, "Expansion"). Internal to morv_vdf.

#include <gmpxx.h>

#include "morv/util/hex.hpp"

namespace morv::vdf {

// The integer whose big-endian bits are the first `bits` bits of
// SHA-256(seed || be32(0)) || SHA-256(seed || be32(1)) || ...
mpz_class expand_hash(ByteSpan seed, unsigned bits);

// Big-endian magnitude of |x|, without leading zero bytes (empty for 0).
Bytes magnitude_bytes(const mpz_class& x);

}  // namespace morv::vdf
