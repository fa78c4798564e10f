#include "morv/vdf/encoding.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "morv/vdf/vdf.hpp"

namespace morv::vdf {
namespace {

mpz_class discriminant(int bits) { return mpz_class(create_discriminant(Bytes(32, 7), bits), 16); }

Bytes bytes_of(const Element& e) { return Bytes(e.begin(), e.end()); }

TEST(ElementEncoding, SpecialElementsHaveTheirFlagBytes) {
  for (int bits : {16, 1024}) {
    ClassGroup g(discriminant(bits));
    EXPECT_EQ(bytes_of(encode(g, g.generator())), default_element());
    const Element id = encode(g, g.identity());
    EXPECT_EQ(id[0], kFlagIdentity);
    EXPECT_TRUE(std::all_of(id.begin() + 1, id.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(decode(g, default_element()), g.generator());
    EXPECT_EQ(decode(g, id), g.identity());
    // The generator's inverse (2, -1, c) is an ordinary element.
    const Element inv = encode(g, g.inverse(g.generator()));
    EXPECT_LT(inv[0], 4);
    EXPECT_EQ(decode(g, inv), g.inverse(g.generator()));
  }
}

// Every reduced form of a 16-bit discriminant: the g > 1 and k != 0 field
// splits all occur here.
TEST(ElementEncoding, EveryFormOfASmallDiscriminantRoundTrips) {
  ClassGroup g(discriminant(16));
  std::set<Bytes> encodings;
  size_t forms = 0, wide_g = 0, negative_k = 0;
  for (mpz_class a = 1; 3 * a * a <= -g.discriminant(); ++a) {
    for (mpz_class b = -a + 1; b <= a; ++b) {
      const Form f = g.from_ab(a, b);
      if (f.a == 0 || !ClassGroup::is_reduced(f)) continue;
      ++forms;
      const Element e = encode(g, f);
      ASSERT_EQ(decode(g, e), f) << a << " " << b;
      encodings.insert(bytes_of(e));
      // At 16 bits the width of g is the top three bits of byte 1.
      if (e[0] < kFlagIdentity && (e[1] >> 5) > 1) ++wide_g;
      if (e[0] & kFlagKNegative) ++negative_k;
    }
  }
  EXPECT_EQ(encodings.size(), forms);
  EXPECT_GT(wide_g, 0u);
  EXPECT_GT(negative_k, 0u);
}

TEST(ElementEncoding, RandomFormsRoundTripAtEverySize) {
  gmp_randclass rng(gmp_randinit_mt);
  rng.seed(11);
  for (int bits : {17, 64, 512, 1024, max_discriminant_bits()}) {
    SCOPED_TRACE(bits);
    ClassGroup g(discriminant(bits));
    for (int i = 0; i < 24; ++i) {
      Form f;
      g.pow(f, g.generator(), rng.get_z_bits(256));
      const Element e = encode(g, f);
      ASSERT_EQ(decode(g, e), f);
    }
  }
}

TEST(ElementEncoding, RefusesEverythingButTheCanonicalBytes) {
  ClassGroup g(discriminant(1024));
  Form f;
  g.pow(f, g.generator(), mpz_class("123456789123456789123456789"));
  const Element good = encode(g, f);
  ASSERT_TRUE(decode(g, good));
  // Lengths other than 100.
  EXPECT_FALSE(decode(g, ByteSpan(good).first(99)));
  Bytes longer = bytes_of(good);
  longer.push_back(0);
  EXPECT_FALSE(decode(g, longer));
  // Special flags with stray bytes, unknown flag bits.
  struct Case {
    size_t at;
    std::uint8_t value;
  };
  for (const Case& c : {Case{0, 0x10}, Case{0, 0x80}, Case{0, 0x0c}, Case{0, 0x05}}) {
    Bytes b = bytes_of(good);
    b[c.at] = c.value;
    EXPECT_FALSE(decode(g, b)) << c.at << " " << int(c.value);
  }
  for (std::uint8_t flag : {kFlagGenerator, kFlagIdentity}) {
    Bytes b(kElementSize, 0);
    b[0] = flag;
    b[99] = 1;
    EXPECT_FALSE(decode(g, b));
  }
  // All zeros is no element (g would be zero).
  EXPECT_FALSE(decode(g, Bytes(kElementSize, 0)));
  // Every single-bit change is refused or is itself a canonical encoding of
  // another form: decoding never accepts a second spelling of one form.
  for (size_t bit = 0; bit < kElementSize * 8; ++bit) {
    Bytes b = bytes_of(good);
    b[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if (const auto other = decode(g, b)) {
      EXPECT_NE(*other, f);
      EXPECT_EQ(bytes_of(encode(g, *other)), b);
    }
  }
}

// Arbitrary bytes from a peer: decoding ends, and whatever it accepts is a
// reduced form whose own encoding is exactly those bytes.
TEST(ElementEncoding, ArbitraryBytesDecodeSafely) {
  std::mt19937_64 rng(2024);
  for (int bits : {16, 1024}) {
    ClassGroup g(discriminant(bits));
    const std::size_t used = (encoded_element_bits(bits) + 7) / 8;
    for (int i = 0; i < 3000; ++i) {
      Bytes b(kElementSize, 0);
      for (std::size_t k = 1; k < used; ++k) b[k] = static_cast<std::uint8_t>(rng());
      b[0] = static_cast<std::uint8_t>(rng() % 4);
      if (const auto f = decode(g, b)) {
        EXPECT_TRUE(g.is_valid(*f) && ClassGroup::is_reduced(*f));
        EXPECT_EQ(bytes_of(encode(g, *f)), b);
      }
    }
  }
}

TEST(ElementEncoding, IsValidElementAnswersFalseOnBadDiscriminantText) {
  const std::string dec = discriminant(64).get_str(10);
  EXPECT_TRUE(is_valid_element(dec, default_element()));
  for (const char* text : {"", "-", "12", "-12a", "0x-1", "-8", "- 9"}) {
    EXPECT_FALSE(is_valid_element(text, default_element())) << text;
  }
}

}  // namespace
}  // namespace morv::vdf
