/*
 * Fixes the exact byte and JSON form of PreValidationResult, including a nested NPCResult, and
 * checks that decoding restores an equal value.
 */
#include "morv/consensus/pre_validation_result.hpp"

#include <gtest/gtest.h>

#include <string>

#include "morv/consensus/constants.hpp"
#include "morv/types/coin_spend.hpp"

namespace morv {
namespace {

TEST(PreValidationResultTest, GoldenBytes) {
  const PreValidationResult empty{};
  // Three absent optionals and a false flag take one byte each.
  EXPECT_EQ(to_hex(empty.to_bytes()), "00" "00" "00" "00");

  const NPCResult npc{std::nullopt, SpendBundleConditions{}, uint64(0)};
  // The first two bytes mark the error as absent and the conditions as present; the last eight are
  // the cost of 0.
  const std::string npc_hex = "00" "01" "00000000" "0000000000000000" "00000000" "0000000000000000" "00" "00"
                              "00000000" "0000000000000000" "0000000000000000";
  ASSERT_EQ(to_hex(npc.to_bytes()), npc_hex);
  const PreValidationResult valid{std::nullopt, uint64(0x100), npc, true};
  // Each present optional has a 01 byte before its value. The value 0x100 shows that integers are
  // written with the high byte first.
  const std::string valid_hex = "00" "01" "0000000000000100" "01" + npc_hex + "01";
  EXPECT_EQ(to_hex(valid.to_bytes()), valid_hex);
  EXPECT_EQ(PreValidationResult::from_bytes(hexstr_to_bytes(valid_hex)), valid);
  EXPECT_EQ(PreValidationResult::from_json_dict(valid.to_json_dict()), valid);

  const PreValidationResult failed{uint16(10), std::nullopt, std::nullopt, false};
  EXPECT_EQ(to_hex(failed.to_bytes()), "01000a" "00" "00" "00");
  EXPECT_EQ(failed.to_json_dict().dump(),
            R"({"error":10,"required_iters":null,"npc_result":null,"validated_signature":false})");
  // The last byte is a flag that may only be 00 or 01, so 02 is refused instead of being read as
  // true.
  EXPECT_THROW(PreValidationResult::from_bytes(hexstr_to_bytes("01000a" "00" "00" "02")), ValueError);
  EXPECT_TRUE(streamable_fields_in_declaration_order<PreValidationResult>());
}

// Additions of a spend are limited, by default, by the default network's
// block cost limit.
TEST(PreValidationResultTest, DefaultSpendCostLimitIsTheBlockLimit) {
  EXPECT_EQ(default_constants().MAX_BLOCK_COST_ZOBU.value(), static_cast<std::int64_t>(INFINITE_COST));
}

}  // namespace
}  // namespace morv
