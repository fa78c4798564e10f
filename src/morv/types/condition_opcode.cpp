/*
 * Maps condition opcodes to and from their byte and their name through one constant table. Both
 * directions scan that table from the start, so an enum member without a row would be refused as a
 * byte and would have no name of its own.
 */
#include "morv/types/condition_opcode.hpp"

#include <array>
#include <utility>

namespace morv {
namespace {

// The array size is written by hand and has to match the rows. With a size larger than the row
// count the spare entries would be zero-filled, and byte 0 would then pass as an opcode with an
// empty name.
constexpr std::array<std::pair<ConditionOpcode, std::string_view>, 26> kOpcodes{{
    {ConditionOpcode::REMARK, "REMARK"},
    {ConditionOpcode::AGG_SIG_UNSAFE, "AGG_SIG_UNSAFE"},
    {ConditionOpcode::AGG_SIG_ME, "AGG_SIG_ME"},
    {ConditionOpcode::CREATE_COIN, "CREATE_COIN"},
    {ConditionOpcode::RESERVE_FEE, "RESERVE_FEE"},
    {ConditionOpcode::CREATE_COIN_ANNOUNCEMENT, "CREATE_COIN_ANNOUNCEMENT"},
    {ConditionOpcode::ASSERT_COIN_ANNOUNCEMENT, "ASSERT_COIN_ANNOUNCEMENT"},
    {ConditionOpcode::CREATE_PUZZLE_ANNOUNCEMENT, "CREATE_PUZZLE_ANNOUNCEMENT"},
    {ConditionOpcode::ASSERT_PUZZLE_ANNOUNCEMENT, "ASSERT_PUZZLE_ANNOUNCEMENT"},
    {ConditionOpcode::ASSERT_CONCURRENT_SPEND, "ASSERT_CONCURRENT_SPEND"},
    {ConditionOpcode::ASSERT_CONCURRENT_PUZZLE, "ASSERT_CONCURRENT_PUZZLE"},
    {ConditionOpcode::ASSERT_MY_COIN_ID, "ASSERT_MY_COIN_ID"},
    {ConditionOpcode::ASSERT_MY_PARENT_ID, "ASSERT_MY_PARENT_ID"},
    {ConditionOpcode::ASSERT_MY_PUZZLEHASH, "ASSERT_MY_PUZZLEHASH"},
    {ConditionOpcode::ASSERT_MY_AMOUNT, "ASSERT_MY_AMOUNT"},
    {ConditionOpcode::ASSERT_MY_BIRTH_SECONDS, "ASSERT_MY_BIRTH_SECONDS"},
    {ConditionOpcode::ASSERT_MY_BIRTH_HEIGHT, "ASSERT_MY_BIRTH_HEIGHT"},
    {ConditionOpcode::ASSERT_EPHEMERAL, "ASSERT_EPHEMERAL"},
    {ConditionOpcode::ASSERT_SECONDS_RELATIVE, "ASSERT_SECONDS_RELATIVE"},
    {ConditionOpcode::ASSERT_SECONDS_ABSOLUTE, "ASSERT_SECONDS_ABSOLUTE"},
    {ConditionOpcode::ASSERT_HEIGHT_RELATIVE, "ASSERT_HEIGHT_RELATIVE"},
    {ConditionOpcode::ASSERT_HEIGHT_ABSOLUTE, "ASSERT_HEIGHT_ABSOLUTE"},
    {ConditionOpcode::ASSERT_BEFORE_SECONDS_RELATIVE, "ASSERT_BEFORE_SECONDS_RELATIVE"},
    {ConditionOpcode::ASSERT_BEFORE_SECONDS_ABSOLUTE, "ASSERT_BEFORE_SECONDS_ABSOLUTE"},
    {ConditionOpcode::ASSERT_BEFORE_HEIGHT_RELATIVE, "ASSERT_BEFORE_HEIGHT_RELATIVE"},
    {ConditionOpcode::ASSERT_BEFORE_HEIGHT_ABSOLUTE, "ASSERT_BEFORE_HEIGHT_ABSOLUTE"},
}};

}  // namespace

std::optional<ConditionOpcode> condition_opcode_from_byte(std::uint8_t b) {
  // Byte 51 stops at the CREATE_COIN row, while 53 matches no row and falls through to nullopt.
  for (const auto& [op, name] : kOpcodes)
    if (static_cast<std::uint8_t>(op) == b) return op;
  return std::nullopt;
}

ConditionOpcode condition_opcode_from_bytes(ByteSpan b) {
  // The length is checked before b[0] is read, so an empty span ends here as a ValueError.
  if (b.size() != 1) throw ValueError("a ConditionOpcode is one byte, not " + std::to_string(b.size()));
  if (auto op = condition_opcode_from_byte(b[0])) return *op;
  throw ValueError("0x" + to_hex(b) + " is not a valid ConditionOpcode");
}

std::string_view condition_opcode_name(ConditionOpcode op) {
  // An enum value cast from an unlisted number gets "UNKNOWN" instead of an error. The views point
  // at string literals, so they stay valid for the whole run.
  for (const auto& [o, name] : kOpcodes)
    if (o == op) return name;
  return "UNKNOWN";
}

}  // namespace morv
