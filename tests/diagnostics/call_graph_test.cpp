// The call graph of sampled slots: exact counts, edges and Graphviz text.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morv/diagnostics/call_graph.hpp"
#include "morv/util/files.hpp"
#include "support/temp_dir.hpp"

namespace morv::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::morv::testing::read_file;
using ::morv::testing::TempDir;

// Merges two slots of 7 + 2 + 1 samples in all and checks the counts, then the exact Graphviz
// text, the cut-off for rare functions and the escaping of names. A stack is a sample count
// followed by function indexes, innermost first.
TEST(CallGraph, CountsEachFunctionAndEdgeOncePerStack) {
  CpuSlot a;
  a.period_us = 10000;
  a.functions = {"main", "run", "work", "leaf"};
  a.stacks = {
      {6, {3, 2, 1, 0}},     // main -> run -> work -> leaf
      {2, {2, 2, 1, 0}},     // work recursing
      {1, {1, 0}},           // in run itself
  };
  CpuSlot b;
  b.period_us = 10000;
  // Index 0 is `leaf` here but `main` in slot `a`, so merging by index would mix them up. The
  // third name occurs in no stack and gets no node.
  b.functions = {"leaf", "main", "tiny\"quoted\""};  // other indexes, same names
  b.stacks = {{1, {0, 1}}};                          // main -> leaf directly
  CpuSlot noise;
  noise.period_us = 10000;
  noise.functions = {"main", "tiny\"quoted\""};
  const CallGraph g0 = build_call_graph(std::vector<CpuSlot>{a, b});
  EXPECT_EQ(g0.samples, 10u);
  // 6 + 2 samples: the recursing stack holds `work` twice but adds its 2 samples once. Only those
  // 2 have `work` innermost, hence the self count below.
  EXPECT_EQ(g0.functions.at("work").total, 8u);  // once per stack despite the recursion
  EXPECT_EQ(g0.functions.at("work").self, 2u);
  EXPECT_EQ(g0.edges.at({"work", "work"}), 2u);

  // Nodes are numbered in name order. Shares are of the 10 samples: `leaf` has 6 + 1 = 7, all its
  // own. Pen width is 0.3 plus 6 times the share, so the 90% edge gets 0.3 + 5.4 = 5.7.
  EXPECT_EQ(call_graph_dot(g0),
            "digraph {\n"
            "  f0 [shape=box, style=filled, colorscheme=rdylgn10, fillcolor=4, color=4, fontcolor=black, "
            "label=\"leaf\\n70.00%\\n(70.00%)\\n7 samples\"];\n"
            "  f1 [shape=box, style=filled, colorscheme=rdylgn10, fillcolor=1, color=1, fontcolor=white, "
            "label=\"main\\n100.00%\\n(0.00%)\\n10 samples\"];\n"
            "  f2 [shape=box, style=filled, colorscheme=rdylgn10, fillcolor=2, color=2, fontcolor=white, "
            "label=\"run\\n90.00%\\n(10.00%)\\n9 samples\"];\n"
            "  f3 [shape=box, style=filled, colorscheme=rdylgn10, fillcolor=3, color=3, fontcolor=black, "
            "label=\"work\\n80.00%\\n(20.00%)\\n8 samples\"];\n"
            "  f1 -> f0 [label=\"10.00%\\n1x\", penwidth=0.900];\n"
            "  f1 -> f2 [label=\"90.00%\\n9x\", penwidth=5.700];\n"
            "  f2 -> f3 [label=\"80.00%\\n8x\", penwidth=5.100];\n"
            "  f3 -> f0 [label=\"60.00%\\n6x\", penwidth=3.900];\n"
            "  f3 -> f3 [label=\"20.00%\\n2x\", penwidth=1.500];\n"
            "}\n");

  // Under the thresholds: a function on 1 of 1000 samples, and its edge.
  CpuSlot many = a;
  // `leaf` and the edge from `run` to `work` get 1 sample of 1000 and vanish, while `main` to
  // `run` counts 999 + 1. `main` is still f1, so numbers are given before rare functions are
  // dropped.
  many.stacks = {{999, {1, 0}}, {1, {3, 2, 1, 0}}};
  const std::string dot = call_graph_dot(build_call_graph(std::vector<CpuSlot>{many}));
  EXPECT_EQ(dot.find("leaf"), std::string::npos) << dot;
  EXPECT_EQ(dot.find("f2 -> f3"), std::string::npos) << dot;
  EXPECT_NE(dot.find("f1 -> f2 [label=\"100.00%\\n1000x\""), std::string::npos) << dot;
  // A graph with no samples has no total to take shares of and must still give valid text.
  EXPECT_EQ(call_graph_dot(CallGraph{}), "digraph {\n}\n");

  // Names are escaped inside labels.
  CpuSlot quoted;
  quoted.period_us = 1;
  quoted.functions = {"op\"\\"};
  quoted.stacks = {{1, {0}}};
  // Both the quote and the backslash gain a backslash, and the label's own line break follows
  // unescaped.
  EXPECT_NE(call_graph_dot(build_call_graph(std::vector<CpuSlot>{quoted})).find("label=\"op\\\"\\\\\\n"),
            std::string::npos);
}

TEST(CallGraph, WritesTheHotspotFileForASlotRange) {
  TempDir dir;
  CpuSlot s;
  s.period_us = 1000;
  s.functions = {"main", "leaf"};
  s.stacks = {{2, {1, 0}}};
  // Slots 0 to 2 are identical with 2 samples each, so the edge count below tells how many slots
  // were merged.
  for (int i = 0; i < 3; ++i) write_file_atomic(dir.path() / slot_file_name(i), encode_cpu_slot(s), 0644);
  EXPECT_EQ(hotspot_name(4, 4), "morv-hotspot-4");
  EXPECT_EQ(hotspot_name(1, 2), "morv-hotspot-1-2");

  // Both ends of the range are included: slots 1 and 2 give 2 + 2 = 4 samples, where all three
  // would give 6.
  const fs::path dot = write_slot_call_graph(dir.path(), 1, 2, dir.path());
  EXPECT_EQ(dot, dir.path() / "morv-hotspot-1-2.dot");
  EXPECT_NE(read_file(dot).find("f1 -> f0 [label=\"100.00%\\n4x\""), std::string::npos) << read_file(dot);

  EXPECT_THROW(write_slot_call_graph(dir.path(), 2, 1, dir.path()), std::invalid_argument);
  // Slot 2 exists, but a gap in the range is an error rather than a graph of what was found.
  EXPECT_THROW(write_slot_call_graph(dir.path(), 2, 3, dir.path()), SlotFileError);  // slot 3 missing
  // The temporary stream closes at the end of the statement, so the replaced content is on file
  // before the next call reads it. One unreadable slot fails the whole range, though slots 0 and 2
  // are intact.
  std::ofstream(dir.path() / slot_file_name(1), std::ios::trunc) << "morv-cpu-slot 2\nwall 1\n";
  EXPECT_THROW(write_slot_call_graph(dir.path(), 0, 2, dir.path()), SlotFileError);
}
}  // namespace
}  // namespace morv::diagnostics
