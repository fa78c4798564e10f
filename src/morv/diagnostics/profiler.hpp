#pragma once
// Optional profilers of the full node and the wallet (off unless the section
// sets `enable_profiler` / `enable_memory_profiler`), and the offline reading
// of what they saved. File formats: docs/diagnostics.md.
//
// The tasks run on the event loop and end only when cancelled; the CPU
// profiler's sampling and writing happen off the loop.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morv/async/task.hpp"
#include "morv/diagnostics/sampler.hpp"
#include "morv/diagnostics/slot_file.hpp"

namespace morv {
class Logger;
}

namespace morv::diagnostics {

inline constexpr std::chrono::seconds kProfileSlotLength{1};
inline constexpr std::chrono::seconds kMemoryProfileInterval{60};

// Samples the process's stacks every `sampling_period` of CPU time and saves
// a CpuSlot every `slot` into <root>/profile-<label>/slot-%05d.profile, from
// a writer thread of its own. The loop thread's CPU time is that of the
// thread this task runs on. When the stack sampler cannot start (another
// profiling hook), logs a warning and ends.
async::Task<void> profile_task(std::filesystem::path root, std::string label, const Logger& log,
                               std::chrono::steady_clock::duration slot = kProfileSlotLength,
                               std::chrono::microseconds sampling_period = kDefaultSamplingPeriod);

// Saves the allocator's statistics every `interval` into
// <root>/memory-profile-<label>/<start time>/heap-%05d.profile and logs the
// bytes in use.
async::Task<void> mem_profile_task(
    std::filesystem::path root, std::string label, const Logger& log,
    std::chrono::steady_clock::duration interval = kMemoryProfileInterval);

// The timeline of a profile directory: one line per slot from 0 until the
// first slot that cannot be read (whose error ends the text).
std::string cpu_timeline(const std::filesystem::path& profile_dir);

// One timeline line for slot `index`.
std::string cpu_timeline_line(int index, const CpuSlot& slot);

}  // namespace morv::diagnostics
