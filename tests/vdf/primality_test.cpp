/*
 * Checks the combined primality test and its two halves, a strong test to base 2 and a strong
 * Lucas test. Composites that fool one half must be stopped by the other; the combined answer is
 * then compared with a sieve and with large numbers of known nature.
 */
#include "morv/vdf/primality.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morv::vdf {
namespace {

TEST(Primality, RefusesKnownPseudoprimesOfEitherHalf) {
  // Strong pseudoprimes to base 2: the Lucas half must refuse them.
  for (long n : {2047L, 3277L, 4033L, 4681L, 8321L, 3215031751L}) {
    SCOPED_TRACE(n);
    // n must pass this half, or the case would no longer show the Lucas half at work.
    EXPECT_TRUE(is_strong_probable_prime_base2(mpz_class(n)));
    EXPECT_FALSE(is_strong_lucas_probable_prime(mpz_class(n)));
    EXPECT_FALSE(is_probable_prime(mpz_class(n)));
  }
  // Strong Lucas pseudoprimes (Selfridge parameters): base 2 must refuse them.
  for (long n : {5459L, 5777L, 10877L, 16109L, 18971L}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(is_strong_lucas_probable_prime(mpz_class(n)));
    EXPECT_FALSE(is_strong_probable_prime_base2(mpz_class(n)));
    EXPECT_FALSE(is_probable_prime(mpz_class(n)));
  }
  // Strong pseudoprime to every prime base up to 37, and Carmichael numbers.
  for (const char* n : {"3825123056546413051", "318665857834031151167461", "561", "41041",
                        "1093", "3281"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(is_probable_prime(mpz_class(n)), std::string(n) == "1093");
  }
}

TEST(Primality, AgreesWithASieveAndKnownLargeNumbers) {
  constexpr unsigned kLimit = 200000;
  std::vector<bool> composite(kLimit, false);
  composite[0] = composite[1] = true;
  // A composite below 200000 has a prime factor of at most 447, so the square root is far enough.
  for (unsigned i = 2; i * i < kLimit; ++i) {
    if (!composite[i]) {
      for (unsigned j = i * i; j < kLimit; j += i) composite[j] = true;
    }
  }
  for (unsigned n = 0; n < kLimit; ++n) {
    ASSERT_EQ(is_probable_prime(mpz_class(n)), !composite[n]) << n;
  }
  const mpz_class m127 = (mpz_class(1) << 127) - 1;
  const mpz_class m521 = (mpz_class(1) << 521) - 1;
  EXPECT_TRUE(is_probable_prime(m127));
  EXPECT_TRUE(is_probable_prime(m521));
  EXPECT_FALSE(is_probable_prime(m127 * m521));
  EXPECT_FALSE(is_probable_prime((mpz_class(1) << 128) + 1));
  // Selfridge's search wants a Jacobi symbol of -1, which a square never gives.
  EXPECT_FALSE(is_probable_prime(m127 * m127));  // a square
  EXPECT_FALSE(is_probable_prime(mpz_class(-7)));
}

}  // namespace
}  // namespace morv::vdf
