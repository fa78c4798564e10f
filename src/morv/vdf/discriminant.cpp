#include "morv/vdf/discriminant.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "morv/vdf/hash_expand.hpp"
#include "morv/vdf/primality.hpp"
#include "morv/vdf/small_primes.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv::vdf {

namespace {

constexpr std::string_view kDiscriminantTag = "morv vdf discriminant";
// Candidates x + 8j, j < kSieveWindow, are tried per seed: at 1024 bits about
// one in 180 of them is prime, so a window almost never runs dry.
constexpr unsigned kSieveWindow = 1u << 16;

}  // namespace

mpz_class derive_discriminant(ByteSpan challenge, int size_bits) {
  if (size_bits < kMinDiscriminantBits || size_bits > max_discriminant_bits()) {
    throw std::invalid_argument(fmt::format("discriminant size {} outside {}..{} bits", size_bits,
                                            kMinDiscriminantBits, max_discriminant_bits()));
  }
  const unsigned bits = static_cast<unsigned>(size_bits);
  mpz_class limit = 1;
  limit <<= bits;
  Bytes seed(kDiscriminantTag.begin(), kDiscriminantTag.end());
  seed.insert(seed.end(), challenge.begin(), challenge.end());
  const size_t counter_at = seed.size();
  seed.resize(counter_at + 4);
  std::vector<std::uint8_t> sieve(kSieveWindow);
  for (std::uint32_t counter = 0;; ++counter) {
    for (int i = 0; i < 4; ++i) seed[counter_at + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    mpz_class x = expand_hash(seed, bits);
    mpz_setbit(x.get_mpz_t(), bits - 1);
    x |= 7;
    // sieve[j] == 1 when x + 8j has a small odd prime factor. Candidates
    // exceed every sieving prime (kMinDiscriminantBits), so none is marked
    // for being a small prime itself.
    std::fill(sieve.begin(), sieve.end(), 0);
    for (unsigned q : small_primes()) {
      // x + 8j = 0 mod q  <=>  j = -x / 8 mod q.
      const unsigned long xr = mpz_fdiv_ui(x.get_mpz_t(), q);
      unsigned long inv8 = 0;
      for (unsigned long k = 0; inv8 == 0; ++k) {
        if ((k * q + 1) % 8 == 0) inv8 = (k * q + 1) / 8;
      }
      unsigned long j = ((q - xr) % q) * inv8 % q;
      for (; j < kSieveWindow; j += q) sieve[j] = 1;
    }
    mpz_class candidate;
    for (unsigned j = 0; j < kSieveWindow; ++j) {
      candidate = x + 8 * mpz_class(j);
      if (candidate >= limit) break;
      if (sieve[j]) continue;
      if (is_strong_probable_prime_base2(candidate) && is_strong_lucas_probable_prime(candidate)) {
        return -candidate;
      }
    }
  }
}

}  // namespace morv::vdf
