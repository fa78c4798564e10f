#pragma once
// Integers as atoms: signed two's complement, big-endian, nil is 0; results
// always in the shortest form (docs/puzzle-vm.md, "Values"). This header
// brings in GMP; include it only where big integers are needed.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gmpxx.h>

#include "morv/vm/allocator.hpp"

namespace morv::vm {

mpz_class int_from_bytes(ByteSpan bytes);
// The atom read as an unsigned big-endian number.
mpz_class uint_from_bytes(ByteSpan bytes);
std::vector<std::uint8_t> int_to_bytes(const mpz_class& value);
NodePtr new_int(Allocator& a, const mpz_class& value);

// The value when it fits an int64 (any atom of at most 8 bytes does, and a
// longer one with redundant sign bytes may).
std::optional<std::int64_t> small_int_from_bytes(ByteSpan bytes);

// True when `bytes` is the shortest form of the integer it holds.
bool is_canonical_int(ByteSpan bytes);

}  // namespace morv::vm
