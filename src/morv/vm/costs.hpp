#pragma once
// Cost constants of the puzzle VM; docs/puzzle-vm.md ("Cost", "Operators")
// is their definition and every value here must match it.

#include <cstdint>

namespace morv::vm::cost {

using C = std::uint64_t;

inline constexpr C kPathBase = 40;
inline constexpr C kPathPerByte = 4;
inline constexpr C kQuote = 20;
inline constexpr C kApply = 90;
inline constexpr C kOperatorList = 20;
inline constexpr C kMallocPerByte = 10;

inline constexpr C kIf = 30;
inline constexpr C kCons = 50;
inline constexpr C kFirst = 30;
inline constexpr C kRest = 30;
inline constexpr C kListp = 20;
inline constexpr C kEqBase = 110, kEqPerByte = 1;
inline constexpr C kSha256Base = 90, kSha256PerArg = 20, kSha256PerByte = 2;
inline constexpr C kStrlen = 170;
inline constexpr C kSubstr = 40;
inline constexpr C kConcatBase = 140, kConcatPerArg = 140, kConcatPerByte = 3;
inline constexpr C kGrBytesBase = 120, kGrBytesPerByte = 1;
inline constexpr C kAddBase = 100, kAddPerArg = 300, kAddPerByte = 3;
inline constexpr C kMulBase = 90, kMulPerOp = 880, kMulPerByte = 3, kMulSquareDivider = 128;
inline constexpr C kDivmodBase = 1100, kDivmodPerByte = 6;
inline constexpr C kDivBase = 1000, kDivPerByte = 6;
inline constexpr C kGrBase = 500, kGrPerByte = 2;
inline constexpr C kShiftBase = 600, kShiftPerByte = 3;
inline constexpr C kLogBase = 100, kLogPerArg = 260, kLogPerByte = 3;
inline constexpr C kLognotBase = 330, kLognotPerByte = 3;
inline constexpr C kNot = 200;
inline constexpr C kBoolBase = 200, kBoolPerArg = 300;
inline constexpr C kPointAddBase = 100'000, kPointAddPerArg = 1'350'000;
inline constexpr C kPubkeyBase = 1'300'000, kPubkeyPerByte = 40;
inline constexpr C kSoftforkBase = 140;
inline constexpr C kUnknownBase = 100, kUnknownPerArg = 300, kUnknownPerByte = 3;

}  // namespace morv::vm::cost
