#pragma once
// Operator keywords of the text form and their opcode atoms.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace morv::vm {

struct Keyword {
  std::string_view name;
  std::uint8_t opcode;
};

// Every keyword of the standard operator table, in opcode order.
std::span<const Keyword> keywords();
std::optional<std::uint8_t> keyword_to_atom(std::string_view name);
std::optional<std::string_view> keyword_from_atom(std::span<const std::uint8_t> atom);

namespace op {
inline constexpr std::uint8_t kQuote = 0x01, kApply = 0x02, kIf = 0x03, kCons = 0x04, kFirst = 0x05, kRest = 0x06,
                              kListp = 0x07, kRaise = 0x08, kEq = 0x09, kSha256 = 0x0a, kStrlen = 0x0b,
                              kSubstr = 0x0c, kConcat = 0x0d, kGrBytes = 0x0e, kAdd = 0x10, kSub = 0x11, kMul = 0x12,
                              kDivmod = 0x13, kDiv = 0x14, kGr = 0x15, kAsh = 0x16, kLsh = 0x17, kLogand = 0x18,
                              kLogior = 0x19, kLogxor = 0x1a, kLognot = 0x1b, kNot = 0x1c, kAny = 0x1d, kAll = 0x1e,
                              kPointAdd = 0x20, kPubkeyForExp = 0x21, kSoftfork = 0x23;
}  // namespace op

}  // namespace morv::vm
