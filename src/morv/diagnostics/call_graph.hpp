#pragma once
// The call graph of sampled CPU slots: how many samples each function was on
// the stack for (total) and interrupted in (self), and how many went through
// each call edge; and its Graphviz text. Rules: docs/diagnostics.md
// ("Offline command").
//
// Plain values; no shared state.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "morv/diagnostics/slot_file.hpp"

namespace morv::diagnostics {

struct CallGraph {
  struct Cost {
    std::uint64_t total = 0;  // samples with the function on the stack
    std::uint64_t self = 0;   // samples interrupted in it
  };
  std::uint64_t samples = 0;
  std::map<std::string, Cost> functions;
  std::map<std::pair<std::string, std::string>, std::uint64_t> edges;  // (caller, callee) -> samples
};

// Functions under this share of all samples are left out of the picture,
inline constexpr double kMinHotspotNodePercent = 0.5;
// and edges under this one: they would bury the hot paths.
inline constexpr double kMinHotspotEdgePercent = 0.1;

// Adds one slot's samples (a function counts once per stack however often
// recursion repeats it, and so does an edge). Counts saturate.
void add_to_call_graph(CallGraph& graph, const CpuSlot& slot);
CallGraph build_call_graph(std::span<const CpuSlot> slots);

// "digraph {...}" with the functions and edges above the thresholds.
std::string call_graph_dot(const CallGraph& graph);

// "morv-hotspot-<first>" or "morv-hotspot-<first>-<last>".
std::string hotspot_name(int first, int last);

// Reads slots first..last of `profile_dir` (SlotFileError for the first that
// cannot be read) and writes their graph to <out_dir>/<hotspot_name>.dot,
// whose path it returns. std::invalid_argument when last < first.
std::filesystem::path write_slot_call_graph(const std::filesystem::path& profile_dir, int first, int last,
                                            const std::filesystem::path& out_dir);

}  // namespace morv::diagnostics
