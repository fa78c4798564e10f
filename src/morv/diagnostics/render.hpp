#pragma once
// Offline conversion of a task-profile directory: every ".dot" file there is
// rendered to a ".png" beside it by the Graphviz program "dot" (found on the
// PATH), skipping files that already have one. The program is started
// directly with an argument vector, never through a shell, so file names are
// only ever file names.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace morv::diagnostics {

// Renderings running at once.
inline constexpr std::size_t kMaxParallelRenderings = 16;

struct RenderResult {
  std::vector<std::filesystem::path> rendered;
  std::vector<std::string> failures;  // one text per file that failed
};

RenderResult render_dot_files(const std::filesystem::path& dir, std::string program = "dot",
                              std::size_t max_parallel = kMaxParallelRenderings);

// Renders exactly the given ".dot" files, each to the ".png" beside it
// (replacing one that exists).
RenderResult render_dot_paths(std::vector<std::filesystem::path> dots, std::string program = "dot",
                              std::size_t max_parallel = kMaxParallelRenderings);

}  // namespace morv::diagnostics
