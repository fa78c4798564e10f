#pragma once
// The MT19937 generator seeded the standard way from a key array
// (init_by_array of the generator's reference implementation), for the
// places where the design draws seeded pseudo-random numbers: both sides
// must draw the same numbers from the same key.

#include <cstdint>
#include <random>
#include <span>

namespace morv {

// The generator after init_by_array(key); an empty key counts as {0}.
std::mt19937 mt19937_from_key(std::span<const std::uint32_t> key);

}  // namespace morv
