#pragma once
// The odd primes below kSmallPrimeBound, ascending. Thread-safe.

#include <span>

namespace morv::vdf {

std::span<const unsigned> small_primes();

}  // namespace morv::vdf
