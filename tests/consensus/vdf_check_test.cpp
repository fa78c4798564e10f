#include "morv/consensus/vdf_check.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv {
namespace {

// A small discriminant keeps proving quick; the checks do not depend on it.
constexpr int kBits = 256;

ConsensusConstants constants() {
  return default_constants().replace(Json(JsonObject{{"DISCRIMINANT_SIZE_BITS", Json(kBits)}}));
}

TEST(VdfCheck, ValidProofAndEachRefusal) {
  const ConsensusConstants c = constants();
  const bytes32 challenge(Bytes(32, 0x42));
  const ClassgroupElement input = ClassgroupElement::get_default_element();
  constexpr std::uint64_t kIters = 500;
  const Bytes out = vdf::prove(ByteSpan(challenge.data(), 32), ByteSpan(input.data.data(), 100), kBits, kIters);
  ASSERT_EQ(out.size(), 200u);
  const VDFInfo info{challenge, uint64(kIters), ClassgroupElement{bytes100(ByteSpan(out).first(100))}};
  const VDFProof proof{uint8(0), Bytes(out.begin() + 100, out.end()), false};

  EXPECT_TRUE(is_valid(proof, c, input, info));
  EXPECT_TRUE(is_valid(proof, c, input, info, &info));

  VDFInfo other = info;
  other.number_of_iterations = uint64(kIters + 1);
  {
    testing::LogCapture logs;
    EXPECT_FALSE(is_valid(proof, c, input, info, &other));
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_TRUE(logs.messages()[0].starts_with("INVALID VDF INFO. Have: "));
  }
  EXPECT_FALSE(is_valid(proof, c, input, other));  // wrong iteration count

  VDFProof bad = proof;
  bad.witness[5] ^= 1;
  EXPECT_FALSE(is_valid(bad, c, input, info));
  bad = proof;
  bad.witness.resize(3);
  EXPECT_FALSE(is_valid(bad, c, input, info));

  // witness_type + 1 must not exceed the limit: 64 is refused before any work.
  bad = proof;
  bad.witness_type = uint8(64);
  EXPECT_FALSE(is_valid(bad, c, input, info));
  bad.witness_type = uint8(255);
  EXPECT_FALSE(is_valid(bad, c, input, info));

  // A discriminant size the library refuses is an invalid proof, not a crash.
  const ConsensusConstants huge = c.replace(Json(JsonObject{{"DISCRIMINANT_SIZE_BITS", Json(1 << 20)}}));
  EXPECT_FALSE(is_valid(proof, huge, input, info));
}

}  // namespace
}  // namespace morv
