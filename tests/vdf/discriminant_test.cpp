/*
 * Checks the discriminants generated from a challenge: their mathematical properties across sizes,
 * fixed answers for known inputs, and the accepted range of sizes. The property test parses the
 * hex text with GMP and so does not rely on the generator's own arithmetic.
 */
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "morv/vdf/vdf.hpp"

namespace morv::vdf {
namespace {

Bytes challenge_of(std::uint8_t fill) { return Bytes(32, fill); }

TEST(Discriminant, HasTheSizeResidueAndPrimalityPromised) {
  std::set<std::string> seen;
  // Sizes such as 17, 31 and 255 are not whole bytes, so the top bits need care there.
  for (int bits : {16, 17, 31, 64, 255, 512, 1024, max_discriminant_bits()}) {
    for (std::uint8_t fill : {0, 1, 0xff}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, challenge " << int(fill));
      const std::string text = create_discriminant(challenge_of(fill), bits);
      ASSERT_EQ(text[0], '-');
      EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 1), std::string::npos);
      EXPECT_NE(text[1], '0');
      const mpz_class d(text, 16);
      const mpz_class p = -d;
      EXPECT_EQ(mpz_sizeinbase(p.get_mpz_t(), 2), static_cast<size_t>(bits));
      // A remainder of 7 for p means that the discriminant, -p, leaves 1 modulo 8.
      EXPECT_EQ(mpz_fdiv_ui(p.get_mpz_t(), 8), 7u);
      // An independent check of primality (GMP's own test).
      EXPECT_NE(mpz_probab_prime_p(p.get_mpz_t(), 30), 0);
      EXPECT_EQ(create_discriminant(challenge_of(fill), bits), text);
      seen.insert(text);
    }
  }
  // Eight sizes times three challenges must give 24 different texts, so neither input may be
  // ignored.
  EXPECT_EQ(seen.size(), 8u * 3u);
}

TEST(Discriminant, KnownAnswers) {
  struct Case {
    std::uint8_t fill;
    int bits;
    const char* text;
  };
  const Case cases[] = {
      {0, 16, "-e48f"},
      {0, 17, "-1c8a7"},
      {0, 64, "-e4538a7e992847b7"},
      {0, 1024,
       "-e4538a7e9928477e6cc5c3575acd71e9616962ab1d1bc959ca21a3942481eeed6c472fac3044a0de3590e95ad"
       "88e13cdf16080ff48d5c530ff192fc6550cea0c66ee9b3a2b529d6984ee9dd9f74918fbee748d741739fb7230"
       "987d73fc69887480ebb4af45e31849915fbe885c435be45440eda08cd7f01fffc9a5f28fe3ac1f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create_discriminant(challenge_of(c.fill), c.bits), c.text) << c.bits;
  }
  Bytes counting(32);
  // The other challenges here repeat one byte, which would hide a mistake in byte order; 0 to 31
  // exposes it.
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(create_discriminant(counting, 16), "-e14f");
}

TEST(Discriminant, RefusesSizesOutsideTheSupportedRange) {
  EXPECT_EQ(max_discriminant_bits(), 1041);
  // 15 and max + 1 sit directly outside the limits, since 16 and the maximum are accepted above.
  for (int bits : {-1, 0, 15, max_discriminant_bits() + 1, 4096}) {
    EXPECT_THROW(create_discriminant(challenge_of(0), bits), std::invalid_argument) << bits;
  }
  // Any challenge length is hashed as given, the empty one included.
  EXPECT_EQ(create_discriminant(Bytes{}, 16)[0], '-');
}

}  // namespace
}  // namespace morv::vdf
