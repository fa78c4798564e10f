#pragma once
// Integers of up to 128 bits as atoms (signed two's complement, big-endian,
// nil is 0; docs/puzzle-vm.md, "Values"), for amounts and deltas that pass
// 64 bits without needing big integers.

#include "morv/util/byte_io.hpp"
#include "morv/util/ints.hpp"

namespace morv::puzzles {

// The atom read as a signed integer, any length; ValueError when the value
// does not fit 128 bits.
i128 int128_from_atom(ByteSpan atom);
// The integer in its shortest signed form (0 is no bytes).
Bytes int128_to_atom(i128 value);

}  // namespace morv::puzzles
