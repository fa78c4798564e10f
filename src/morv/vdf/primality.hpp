#pragma once
// The Baillie-PSW probable-prime test: a strong Fermat test to base 2 and a
// strong Lucas test with Selfridge's parameters. Written out here rather than
// taken from GMP, whose primality routine may change between versions:
// discriminants and hash primes are consensus values that every node must
// compute alike. No composite is known to pass both halves.
//
// Internal to morv_vdf (it exposes GMP). Thread-safe.

#include <gmpxx.h>

namespace morv::vdf {

bool is_probable_prime(const mpz_class& n);

// The halves, exposed for tests; both require an odd n > 2.
bool is_strong_probable_prime_base2(const mpz_class& n);
bool is_strong_lucas_probable_prime(const mpz_class& n);

// Odd primes below this bound are tried as divisors before the BPSW halves,
// and sieve the discriminant search.
inline constexpr unsigned kSmallPrimeBound = 4096;

}  // namespace morv::vdf
