// morv_profile: reads a CPU profile directory ("profile-<label>" under the
// root) written by a node or wallet run with `enable_profiler: true`.
//
//   morv_profile DIR               one timeline line per slot
//   morv_profile DIR 12            call graph of slot 12: morv-hotspot-12.dot/.png
//   morv_profile DIR 12 40         call graph of slots 12 to 40: morv-hotspot-12-40.dot/.png
//
// The graph files go to the working directory; the picture is drawn by the
// Graphviz program "dot" unless --no-render.

#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "morv/diagnostics/call_graph.hpp"
#include "morv/diagnostics/profiler.hpp"
#include "morv/diagnostics/render.hpp"
#include "morv/util/signals.hpp"

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  namespace fs = std::filesystem;
  namespace diag = morv::diagnostics;
  CLI::App app{"Show the CPU timeline of a profile directory, or the call graph of some of its slots."};
  std::string dir;
  std::optional<int> first;
  std::optional<int> last;
  bool no_render = false;
  app.add_option("dir", dir, "The profile directory")->required();
  app.add_option("first", first, "First slot of the call graph")->check(CLI::Range(0, std::numeric_limits<int>::max()));
  app.add_option("last", last, "Last slot of the call graph (default: the first)")->check(CLI::Range(0, std::numeric_limits<int>::max()));
  app.add_flag("--no-render", no_render, "Write the .dot file only, without drawing it");
  CLI11_PARSE(app, argc, argv);

  if (!first) {
    fmt::print("{}", diag::cpu_timeline(dir));
    return 0;
  }
  const int to = last.value_or(*first);
  if (to < *first) {
    fmt::print("ERROR: first must be <= last when specifying slot range\n");
    return 1;
  }
  fmt::print("generating call tree for slot(s) [{}, {}]\n", *first, to);
  std::fflush(stdout);
  fs::path dot;
  try {
    dot = diag::write_slot_call_graph(dir, *first, to, fs::current_path());
  } catch (const std::exception& e) {
    fmt::print(stderr, "ERROR: {}\n", e.what());
    return 1;
  }
  const fs::path shown = dot.filename();
  if (no_render) {
    fmt::print("output written to: {}\n", shown.string());
    return 0;
  }
  const diag::RenderResult rendered = diag::render_dot_paths({dot});
  if (!rendered.failures.empty()) {
    for (const auto& f : rendered.failures) fmt::print(stderr, "ERROR: {}\n", f);
    fmt::print(stderr, "the graph is in {}\n", shown.string());
    return 1;
  }
  fmt::print("output written to: {}.png\n", fs::path(shown).replace_extension().string());
  return 0;
}
