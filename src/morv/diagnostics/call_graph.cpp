/*
 * Turns sampled stacks into per-function and per-edge sample counts, and those into Graphviz text.
 * Each slot is first counted by function index in local tables and then merged into the graph by
 * name, so several slots add up in one CallGraph. Percentages are worked out only when the text is
 * written, against the samples of all merged slots.
 */
#include "morv/diagnostics/call_graph.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "morv/diagnostics/graph_style.hpp"
#include "morv/util/files.hpp"

namespace morv::diagnostics {

namespace {

// Compares with the room left, because `to + n` could wrap. With `to` one below the maximum and n
// = 5, 5 > 1 holds and the result is the maximum.
void add_saturating(std::uint64_t& to, std::uint64_t n) {
  to = n > std::numeric_limits<std::uint64_t>::max() - to ? std::numeric_limits<std::uint64_t>::max() : to + n;
}

}  // namespace

void add_to_call_graph(CallGraph& graph, const CpuSlot& slot) {
  // Work on the slot's indexes, each mapped to the first index of its name
  // (hand-made slots may repeat a name), and touch the names once per slot.
  std::vector<std::uint32_t> canonical(slot.functions.size());
  // For functions {"a", "b", "a"} the mapping becomes {0, 1, 0}, as try_emplace keeps the first
  // index. The views point into slot.functions, which outlives the map.
  std::map<std::string_view, std::uint32_t> first_of;
  for (std::uint32_t i = 0; i < slot.functions.size(); ++i)
    canonical[i] = first_of.try_emplace(slot.functions[i], i).first->second;
  std::vector<CallGraph::Cost> costs(slot.functions.size());
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> edges;  // (caller, callee)
  std::vector<std::uint32_t> frames;
  std::vector<std::uint32_t> seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen_edges;
  for (const SampledStack& stack : slot.stacks) {
    // An empty stack has no interrupted function and does not count as a sample either.
    if (stack.frames.empty()) continue;
    frames.clear();
    // at() throws std::out_of_range for a frame index that has no function in the slot.
    for (auto i : stack.frames) frames.push_back(canonical.at(i));
    add_saturating(graph.samples, stack.count);
    // Frames run from the innermost outwards, so the first is the one that was interrupted.
    add_saturating(costs[frames.front()].self, stack.count);
    // Stacks are at most kMaxStackFrames deep: linear scans beat sets here.
    seen.clear();
    seen_edges.clear();
    // For frames {a, a, b} with count 3, a and b each get 3 in total, and the edges a to a and b
    // to a get 3 each. Without the seen lists a would get 6, and recursion could push a share
    // above 100%.
    for (std::size_t k = 0; k < frames.size(); ++k) {
      if (std::find(seen.begin(), seen.end(), frames[k]) == seen.end()) {
        seen.push_back(frames[k]);
        add_saturating(costs[frames[k]].total, stack.count);
      }
      // The outermost frame has no caller, so it adds no edge.
      if (k + 1 == frames.size()) break;
      const std::pair<std::uint32_t, std::uint32_t> edge{frames[k + 1], frames[k]};
      if (std::find(seen_edges.begin(), seen_edges.end(), edge) == seen_edges.end()) {
        seen_edges.push_back(edge);
        add_saturating(edges[edge], stack.count);
      }
    }
  }
  for (std::uint32_t i = 0; i < costs.size(); ++i) {
    // Skips unused functions and repeated names, whose counts went to the first index; the lookup
    // below would create empty entries for them.
    if (costs[i].total == 0) continue;
    CallGraph::Cost& c = graph.functions[slot.functions[i]];
    add_saturating(c.total, costs[i].total);
    add_saturating(c.self, costs[i].self);
  }
  for (const auto& [edge, count] : edges)
    add_saturating(graph.edges[{slot.functions[edge.first], slot.functions[edge.second]}], count);
}

CallGraph build_call_graph(std::span<const CpuSlot> slots) {
  CallGraph graph;
  for (const CpuSlot& slot : slots) add_to_call_graph(graph, slot);
  return graph;
}

std::string call_graph_dot(const CallGraph& graph) {
  std::string out = "digraph {\n";
  // Returning early also avoids a division by zero below.
  if (graph.samples == 0) return out + "}\n";
  const double all = static_cast<double>(graph.samples);
  std::map<std::string_view, std::size_t> shown;  // name -> node number
  std::size_t rank = 0;
  for (const auto& [name, cost] : graph.functions) {
    // Hidden functions use up a number too, so a node's number is its place in the sorted names,
    // whatever the threshold.
    const std::size_t k = rank++;
    const double percent = 100.0 * static_cast<double>(cost.total) / all;
    // Of 1000 samples, a function with 4 (0.4%) is left out and one with 5 (0.5%) is drawn.
    if (percent < kMinHotspotNodePercent) continue;
    shown.emplace(name, k);
    out += fmt::format(
        "  f{} [shape=box, style=filled, colorscheme=rdylgn10, fillcolor={}, color={}, fontcolor={}, "
        "label=\"{}\\n{:.2f}%\\n({:.2f}%)\\n{} samples\"];\n",
        k, colour_index(percent), colour_index(percent), font_colour(percent), dot_escape(name), percent,
        100.0 * static_cast<double>(cost.self) / all, cost.total);
  }
  for (const auto& [edge, count] : graph.edges) {
    const double share = static_cast<double>(count) / all;
    auto from = shown.find(edge.first);
    auto to = shown.find(edge.second);
    // An edge to a hidden function is dropped even when its own share is large enough, since
    // Graphviz would otherwise draw a bare node for the unknown name.
    if (100.0 * share < kMinHotspotEdgePercent || from == shown.end() || to == shown.end()) continue;
    out += fmt::format("  f{} -> f{} [label=\"{:.2f}%\\n{}x\", penwidth={:.3f}];\n", from->second, to->second,
                       100.0 * share, count, pen_width(share));
  }
  return out + "}\n";
}

std::string hotspot_name(int first, int last) {
  return first == last ? fmt::format("morv-hotspot-{}", first) : fmt::format("morv-hotspot-{}-{}", first, last);
}

std::filesystem::path write_slot_call_graph(const std::filesystem::path& profile_dir, int first, int last,
                                            const std::filesystem::path& out_dir) {
  if (last < first) throw std::invalid_argument("first must be <= last when specifying slot range");
  if (first < 0) throw std::invalid_argument("slot numbers start at 0");
  CallGraph graph;
  // All slots are read before anything is written, so an unreadable slot ends the call with no new
  // graph file.
  for (int i = first; i <= last; ++i) add_to_call_graph(graph, read_cpu_slot(profile_dir / slot_file_name(i)));
  const std::filesystem::path dot = out_dir / (hotspot_name(first, last) + ".dot");
  if (!write_file_atomic(dot, call_graph_dot(graph), 0644))
    throw std::runtime_error(fmt::format("cannot write {}", dot.string()));
  return dot;
}

}  // namespace morv::diagnostics
