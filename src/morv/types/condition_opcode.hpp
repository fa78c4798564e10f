#pragma once
// The one-byte opcodes of the conditions that a puzzle's output carries.
// In records an opcode is its byte; in JSON it is that byte as "0x" hex.
// A byte that names no opcode is refused with ValueError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/json.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

enum class ConditionOpcode : std::uint8_t {
  REMARK = 1,
  AGG_SIG_UNSAFE = 49,
  AGG_SIG_ME = 50,
  CREATE_COIN = 51,
  RESERVE_FEE = 52,
  CREATE_COIN_ANNOUNCEMENT = 60,
  ASSERT_COIN_ANNOUNCEMENT = 61,
  CREATE_PUZZLE_ANNOUNCEMENT = 62,
  ASSERT_PUZZLE_ANNOUNCEMENT = 63,
  ASSERT_CONCURRENT_SPEND = 64,
  ASSERT_CONCURRENT_PUZZLE = 65,
  ASSERT_MY_COIN_ID = 70,
  ASSERT_MY_PARENT_ID = 71,
  ASSERT_MY_PUZZLEHASH = 72,
  ASSERT_MY_AMOUNT = 73,
  ASSERT_MY_BIRTH_SECONDS = 74,
  ASSERT_MY_BIRTH_HEIGHT = 75,
  ASSERT_EPHEMERAL = 76,
  ASSERT_SECONDS_RELATIVE = 80,
  ASSERT_SECONDS_ABSOLUTE = 81,
  ASSERT_HEIGHT_RELATIVE = 82,
  ASSERT_HEIGHT_ABSOLUTE = 83,
  ASSERT_BEFORE_SECONDS_RELATIVE = 84,
  ASSERT_BEFORE_SECONDS_ABSOLUTE = 85,
  ASSERT_BEFORE_HEIGHT_RELATIVE = 86,
  ASSERT_BEFORE_HEIGHT_ABSOLUTE = 87,
};

// The opcode a byte names, or nothing.
std::optional<ConditionOpcode> condition_opcode_from_byte(std::uint8_t b);
// Exactly one byte that names an opcode; anything else is a ValueError.
ConditionOpcode condition_opcode_from_bytes(ByteSpan b);
// The member name ("CREATE_COIN").
std::string_view condition_opcode_name(ConditionOpcode op);

template <>
struct Codec<ConditionOpcode> {
  static constexpr std::size_t min_size = 1;
  static std::string name() { return "ConditionOpcode"; }
  static void stream(ConditionOpcode op, ByteWriter& out) { out.write_byte(static_cast<std::uint8_t>(op)); }
  static ConditionOpcode parse(ByteReader& in) { return condition_opcode_from_bytes(in.read(1)); }
  static Json to_json(ConditionOpcode op) {
    const std::uint8_t b = static_cast<std::uint8_t>(op);
    return Json("0x" + to_hex(ByteSpan(&b, 1)));
  }
  static ConditionOpcode from_json(const Json& j) {
    return condition_opcode_from_bytes(detail::bytes_from_json(j, "ConditionOpcode"));
  }
};

}  // namespace morv
