#pragma once
// Optional profilers of the full node and the wallet (off unless the section
// sets `enable_profiler` / `enable_memory_profiler`), and the offline reading
// of what they saved. File formats: docs/diagnostics.md.
//
// The tasks run on the event loop and end only when cancelled.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morv/async/task.hpp"

namespace morv {
class Logger;
}

namespace morv::diagnostics {

// One second of the loop thread's life.
struct CpuSlot {
  double wall_seconds = 0;
  double cpu_seconds = 0;
};

inline constexpr std::chrono::seconds kProfileSlotLength{1};
inline constexpr std::chrono::seconds kMemoryProfileInterval{60};

// Saves a CpuSlot every `slot` into <root>/profile-<label>/slot-%05d.profile.
async::Task<void> profile_task(std::filesystem::path root, std::string label, const Logger& log,
                               std::chrono::steady_clock::duration slot = kProfileSlotLength);

// Saves the allocator's statistics every `interval` into
// <root>/memory-profile-<label>/<start time>/heap-%05d.profile and logs the
// bytes in use.
async::Task<void> mem_profile_task(
    std::filesystem::path root, std::string label, const Logger& log,
    std::chrono::steady_clock::duration interval = kMemoryProfileInterval);

std::string encode_cpu_slot(const CpuSlot& slot);
// Throws std::runtime_error for anything but a well-formed slot file text.
CpuSlot decode_cpu_slot(std::string_view text);

// The timeline of a profile directory: one line per slot from 0 until the
// first slot that cannot be read (whose error ends the text).
std::string cpu_timeline(const std::filesystem::path& profile_dir);

// One timeline line for slot `index`.
std::string cpu_timeline_line(int index, const CpuSlot& slot);

}  // namespace morv::diagnostics
