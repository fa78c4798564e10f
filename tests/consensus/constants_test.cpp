/*
 * Checks the default and test constants, their byte round trip, and the two ways to override
 * fields. replace takes JSON and throws on an unknown name, while replace_str_to_bytes takes a
 * YAML node and logs a warning for one instead. In both, fields that are not named keep their
 * values.
 */
#include "morv/consensus/constants.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/log_capture.hpp"

namespace morv {
namespace {

const Logger kLog("morv.test.constants");

TEST(ConsensusConstantsTest, DefaultsAndFieldOrder) {
  const auto& c = default_constants();
  EXPECT_TRUE(streamable_fields_in_declaration_order<ConsensusConstants>());
  EXPECT_EQ(std::tuple_size_v<decltype(ConsensusConstants::streamable_fields())>, 42u);
  EXPECT_EQ(c.SUB_SLOT_ITERS_STARTING, 134217728u);
  // This is 2^67, beyond 64 bits, so it is compared as text.
  EXPECT_EQ(c.DIFFICULTY_CONSTANT_FACTOR.to_string(), "147573952589676412928");
  EXPECT_EQ(c.MAX_COIN_AMOUNT, UINT64_MAX);
  EXPECT_EQ(c.AGG_SIG_ME_ADDITIONAL_DATA.size(), 32u);
  EXPECT_EQ(c.PLOT_FILTER_32_HEIGHT, 20643000u);
  EXPECT_EQ(ConsensusConstants::from_bytes(c.to_bytes()), c);

  const auto& t = test_constants();
  EXPECT_EQ(t.SUB_EPOCH_BLOCKS, 170u);
  EXPECT_EQ(t.EPOCH_BLOCKS, 340u);
  EXPECT_EQ(t.DIFFICULTY_STARTING, 1024u);
  EXPECT_EQ(t.SUB_SLOT_ITERS_STARTING, 1024u);
  EXPECT_EQ(t.WEIGHT_PROOF_RECENT_BLOCKS, 380u);
  EXPECT_EQ(t.DISCRIMINANT_SIZE_BITS, 16);
  EXPECT_EQ(t.NUM_SPS_SUB_SLOT, 16u);
  EXPECT_EQ(t.MIN_PLOT_SIZE, 18);
  EXPECT_EQ(t.DIFFICULTY_CONSTANT_FACTOR, std::uint64_t{1} << 25);
  EXPECT_EQ(t.NUMBER_ZERO_BITS_PLOT_FILTER, 1);
  EXPECT_EQ(t.GENESIS_CHALLENGE, c.GENESIS_CHALLENGE);
}

TEST(ConsensusConstantsTest, ReplaceByName) {
  const auto c = default_constants().replace(Json(JsonObject{{"MAX_PLOT_SIZE", Json(40)}, {"EPOCH_BLOCKS", Json("9")}}));
  EXPECT_EQ(c.MAX_PLOT_SIZE, 40);
  EXPECT_EQ(c.EPOCH_BLOCKS, 9u);
  EXPECT_EQ(c.MIN_PLOT_SIZE, 32);
  EXPECT_THROW(default_constants().replace(Json(JsonObject{{"NOPE", Json(1)}})), ValueError);
}

TEST(ConsensusConstantsTest, OverridesFromConfiguration) {
  struct Case {
    const char* yaml;
    bool ok;
    std::vector<std::string> warnings;
  };
  // Bytes can be written as 0x, as 0X or as bare quoted digits with the same result. A number
  // field accepts decimal text but no hex, and 256 is rejected as one more than eight bits hold.
  const Case cases[] = {
      {"NETWORK_TYPE: 1", true, {}},
      {"NOT_A_FIELD: 3", true, {"invalid key in network configuration (config.yaml) \"NOT_A_FIELD\". Ignoring"}},
      {"AGG_SIG_ME_ADDITIONAL_DATA: 0x0102", true, {}},
      {"AGG_SIG_ME_ADDITIONAL_DATA: 0X0102", true, {}},
      {"AGG_SIG_ME_ADDITIONAL_DATA: \"0102\"", true, {}},
      {"MIN_PLOT_SIZE: 18", true, {}},
      {"MIN_PLOT_SIZE: \"18\"", true, {}},  // text read as decimal for a number field
      {"MIN_PLOT_SIZE: 0x12", false, {}},   // not taken as bytes
      {"MIN_BLOCKS_PER_CHALLENGE_BLOCK: 256", false, {}},
      {"SUB_EPOCH_BLOCKS: -1", false, {}},
      {"MIN_PLOT_SIZE: 1.5", false, {}},
      {"MIN_PLOT_SIZE: [1, 2]", false, {}},
      {"GENESIS_CHALLENGE: 0x0102", false, {}},  // wrong length
      {"GENESIS_CHALLENGE: zz", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // A new capture per row keeps one row's warnings out of the next.
    testing::LogCapture logs;
    const YAML::Node node = YAML::Load(c.yaml);
    if (!c.ok) {
      EXPECT_THROW(default_constants().replace_str_to_bytes(node, kLog), ValueError);
      continue;
    }
    const auto out = default_constants().replace_str_to_bytes(node, kLog);
    EXPECT_EQ(logs.messages(), c.warnings);
    if (std::string(c.yaml).starts_with("AGG")) { EXPECT_EQ(out.AGG_SIG_ME_ADDITIONAL_DATA, (Bytes{1, 2})); }
    if (std::string(c.yaml).starts_with("MIN_PLOT")) { EXPECT_EQ(out.MIN_PLOT_SIZE, 18); }
    // Matches the rows NETWORK_TYPE and NOT_A_FIELD: both leave the constants unchanged, but just
    // the second is worth a warning.
    if (std::string(c.yaml).starts_with("N")) { EXPECT_EQ(out, default_constants()); }
  }
  // 2^67 + 1 would lose its last digit if the value passed through a double, whose neighbours are
  // 2^15 apart at that size.
  const auto several = default_constants().replace_str_to_bytes(
      YAML::Load("GENESIS_CHALLENGE: " + std::string(64, 'a') + "\nDIFFICULTY_CONSTANT_FACTOR: 147573952589676412929"),
      kLog);
  EXPECT_EQ(several.GENESIS_CHALLENGE, bytes32(Bytes(32, 0xaa)));
  EXPECT_EQ(several.DIFFICULTY_CONSTANT_FACTOR.to_string(), "147573952589676412929");
  // An empty node means no overrides.
  EXPECT_EQ(default_constants().replace_str_to_bytes(YAML::Node(), kLog), default_constants());
}

}  // namespace
}  // namespace morv
