#pragma once
// The MT19937 generator seeded the standard way from a key array
// (init_by_array of the generator's reference implementation), for the
// places where the design draws seeded pseudo-random numbers: both sides
// must draw the same numbers from the same key.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace morv {

// The generator after init_by_array(key); an empty key counts as {0}.
std::mt19937 mt19937_from_key(std::span<const std::uint32_t> key);

// The key array of seed bytes: the seed followed by its SHA-512 digest, read
// as one unsigned big-endian integer, cut into 32-bit words from the least
// significant upwards, as many as the integer's bit length needs.
std::vector<std::uint32_t> mt19937_key_from_seed(std::span<const std::uint8_t> seed);
// mt19937_from_key(mt19937_key_from_seed(seed)).
std::mt19937 mt19937_from_seed(std::span<const std::uint8_t> seed);

}  // namespace morv
