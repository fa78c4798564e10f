#pragma once
// One CPU slot of the profiler: a second of the event-loop thread's wall and
// CPU time, and the call stacks sampled in the process during it. The file
// grammar is in docs/diagnostics.md ("Slot file grammar"); this is its only
// reader and writer. Decoding takes hostile bytes: every failure is a
// SlotFileError, never undefined behaviour.
//
// Plain values; no shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morv::diagnostics {

struct SampledStack {
  std::uint64_t count = 0;              // samples that caught this stack
  std::vector<std::uint32_t> frames;    // indexes into CpuSlot::functions, leaf first

  bool operator==(const SampledStack&) const = default;
};

struct CpuSlot {
  double wall_seconds = 0;
  double cpu_seconds = 0;
  // Sampling; all empty in files of the first version, which had none.
  std::uint64_t period_us = 0;
  std::uint64_t dropped = 0;
  std::vector<std::string> functions;   // distinct names
  std::vector<SampledStack> stacks;

  bool operator==(const CpuSlot&) const = default;
};

class SlotFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deeper stacks keep their innermost frames only.
inline constexpr std::size_t kMaxStackFrames = 64;
// Longer names are cut to this many bytes on writing.
inline constexpr std::size_t kMaxFunctionNameBytes = 1024;
// Hours of 100 Hz sampling on thousands of threads stay far below this.
inline constexpr std::size_t kMaxSlotFileBytes = 32u << 20;
// Counts above this are corrupt, not sampled.
inline constexpr std::uint64_t kMaxSlotCount = 1'000'000'000'000'000ULL;

// "slot-%05d.profile".
std::string slot_file_name(int index);

// A symbol as a slot may hold it: control bytes become "?", an empty name
// "?", and the text is cut to kMaxFunctionNameBytes.
std::string slot_function_name(std::string_view raw);

// Writes the current version. `slot` must be well-formed (names as
// slot_function_name gives them and distinct, indexes in range, 1 to
// kMaxStackFrames frames, counts and period 1 to kMaxSlotCount, finite
// non-negative times), else std::invalid_argument.
std::string encode_cpu_slot(const CpuSlot& slot);

// Throws SlotFileError for anything but a well-formed slot file text.
CpuSlot decode_cpu_slot(std::string_view text);

// Reads and decodes one slot file (at most kMaxSlotFileBytes). Errors name
// the file.
CpuSlot read_cpu_slot(const std::filesystem::path& file);

}  // namespace morv::diagnostics
