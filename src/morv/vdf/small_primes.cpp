/*
 * Sieves the odd primes once, on the first call, into a static vector that every returned span
 * points into.
 */
#include "morv/vdf/small_primes.hpp"

#include <vector>

#include "morv/vdf/primality.hpp"

namespace morv::vdf {

std::span<const unsigned> small_primes() {
  static const std::vector<unsigned> primes = [] {
    std::vector<bool> composite(kSmallPrimeBound, false);
    std::vector<unsigned> out;
    for (unsigned i = 3; i < kSmallPrimeBound; i += 2) {
      if (composite[i]) continue;
      out.push_back(i);
      // Odd multiples below i * i have a smaller prime factor and are already marked.
      for (unsigned j = i * i; j < kSmallPrimeBound; j += 2 * i) composite[j] = true;
    }
    return out;
  }();
  return primes;
}

}  // namespace morv::vdf
