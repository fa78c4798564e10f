#pragma once
// Derivation of a VDF discriminant from a challenge (docs/vdf.md,
// "Discriminant"). Internal to morv_vdf; callers use vdf.hpp. Thread-safe.

#include <gmpxx.h>

#include "morv/util/hex.hpp"

namespace morv::vdf {

// D = -p, p prime, p = 7 mod 8, exactly `size_bits` bits. Throws
// std::invalid_argument when size_bits is outside the supported range.
mpz_class derive_discriminant(ByteSpan challenge, int size_bits);

}  // namespace morv::vdf
