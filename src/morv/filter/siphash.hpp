#pragma once
// SipHash-2-4 with a 64-bit output: a keyed hash for hash-based data
// structures whose inputs may be chosen by others. Thread-safe.

#include <array>
#include <cstdint>

#include "morv/util/hex.hpp"

namespace morv {

// The 16 key bytes; bytes 0-7 and 8-15 are SipHash's k0 and k1, each read
// little-endian.
using SipKey = std::array<std::uint8_t, 16>;

// The 8 output bytes read as a little-endian integer.
std::uint64_t siphash24(const SipKey& key, ByteSpan data);

}  // namespace morv
