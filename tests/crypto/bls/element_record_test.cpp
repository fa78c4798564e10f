#include <gtest/gtest.h>

#include "morv/crypto/bls/elements.hpp"
#include "morv/util/streamable.hpp"

namespace morv::bls {
namespace {

struct KeyAndSignature {
  G1Element key;
  G2Element signature;
  MORV_STREAMABLE(KeyAndSignature, key, signature)
};

TEST(ElementRecord, PointsAreTheirCompressedBytesAndReadUnchecked) {
  const KeyAndSignature r{G1Element::generator(), G2Element()};
  const Bytes b = r.to_bytes();
  ASSERT_EQ(b.size(), 48u + 96u);
  const auto g = G1Element::generator().to_bytes();
  EXPECT_TRUE(std::equal(g.begin(), g.end(), b.begin()));
  EXPECT_EQ(b[48], 0xc0);  // compressed identity
  EXPECT_EQ(KeyAndSignature::from_bytes(b), r);
  EXPECT_EQ(KeyAndSignature::from_json_dict(r.to_json_dict()), r);

  // Bytes that are no point still parse; they fail where the point is used.
  Bytes junk(48 + 96, 0x11);
  const auto parsed = KeyAndSignature::from_bytes(junk);
  EXPECT_EQ(parsed.to_bytes(), junk);
  EXPECT_THROW(KeyAndSignature::from_bytes(Bytes(47, 0)), ValueError);
}

}  // namespace
}  // namespace morv::bls
