#pragma once
// Cost constants of the puzzle VM; docs/puzzle-vm.md ("Cost", "Operators")
// is their definition and every value here must match it.

#include <algorithm>
#include <bit>
#include <cstdint>

namespace morv::vm::cost {

using C = std::uint64_t;

inline constexpr C kPathBase = 40;
inline constexpr C kPathPerByte = 4;
inline constexpr C kPathPerStep = 16;  // per pair walked: a dependent memory load each
inline constexpr C kQuote = 80;
inline constexpr C kApply = 500;
inline constexpr C kOperatorList = 120;
inline constexpr C kMallocPerByte = 25;

inline constexpr C kIf = 160;
inline constexpr C kCons = 400;
inline constexpr C kFirst = 160;
inline constexpr C kRest = 160;
inline constexpr C kListp = 120;
inline constexpr C kEqBase = 440, kEqPerByte = 1;
inline constexpr C kSha256Base = 500, kSha256PerArg = 80, kSha256PerByte = 5;
inline constexpr C kStrlen = 680;
inline constexpr C kSubstr = 300;
inline constexpr C kConcatBase = 560, kConcatPerArg = 560, kConcatPerByte = 3;
inline constexpr C kGrBytesBase = 480, kGrBytesPerByte = 1;
inline constexpr C kAddBase = 400, kAddPerArg = 1200, kAddPerByte = 6;
inline constexpr C kMulBase = 360, kMulPerOp = 3520, kMulPerByte = 6, kMulSquareDivider = 32;
inline constexpr C kDivmodBase = 4400, kDivmodPerByte = 12;
inline constexpr C kDivBase = 4000, kDivPerByte = 12;
inline constexpr C kDivSquareDivider = 32;
inline constexpr C kGrBase = 2000, kGrPerByte = 8;
inline constexpr C kShiftBase = 2400, kShiftPerByte = 6;
inline constexpr C kLogBase = 400, kLogPerArg = 1040, kLogPerByte = 6;
inline constexpr C kLognotBase = 1320, kLognotPerByte = 6;
inline constexpr C kNot = 800;
inline constexpr C kBoolBase = 800, kBoolPerArg = 1200;
inline constexpr C kPointAddBase = 100'000, kPointAddPerArg = 1'350'000;
inline constexpr C kPubkeyBase = 1'300'000, kPubkeyPerByte = 40;
inline constexpr C kSoftforkBase = 560, kSoftforkPerArg = 300;
inline constexpr C kUnknownBase = 400, kUnknownPerArg = 1200, kUnknownPerByte = 12;

// The memory charge: what each pair the evaluator reads costs on top of its
// step once the run's memory outgrows the caches, so that a walk through
// memory laid out at random pays for waiting on its loads. A run's memory
// is 8 bytes per pair and per atom it holds plus its atoms' bytes.
inline constexpr std::uint64_t kMemoryFree = std::uint64_t{512} << 10;  // read without the charge
inline constexpr C kMemoryPerMiB = 32;  // per read, per MiB rounded up to a power of two
inline constexpr C kMemoryMax = 4096;   // reached past 64 MiB

inline constexpr C memory_charge(std::uint64_t memory) {
  if (memory <= kMemoryFree) return 0;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::uint64_t mib = std::min<std::uint64_t>((memory + kMiB - 1) / kMiB, kMemoryMax);
  return std::min<C>(kMemoryMax, kMemoryPerMiB * std::bit_ceil(mib));
}

}  // namespace morv::vm::cost
