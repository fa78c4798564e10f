// morv_render_task_profile: draws the call graphs that a run with task timing
// left in a "task-profile-<pid>" directory.
//
//   morv_render_task_profile DIR
//
// Every ".dot" file in DIR without a ".png" beside it is rendered by the
// Graphviz program "dot", at most 16 at once.

#include <exception>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "morv/diagnostics/render.hpp"
#include "morv/util/signals.hpp"

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  namespace diag = morv::diagnostics;
  CLI::App app{"Render the call graphs of a task-profile directory to PNG pictures."};
  std::string dir;
  app.add_option("dir", dir, "The task-profile directory")->required()->check(CLI::ExistingDirectory);
  CLI11_PARSE(app, argc, argv);

  diag::RenderResult result;
  try {
    result = diag::render_dot_files(dir);
  } catch (const std::exception& e) {
    fmt::print(stderr, "ERROR: {}\n", e.what());
    return 1;
  }
  for (auto dot : result.rendered) fmt::print("{}\n", dot.replace_extension(".png").string());
  for (const auto& failure : result.failures) fmt::print(stderr, "ERROR: {}\n", failure);
  return result.failures.empty() ? 0 : 1;
}
