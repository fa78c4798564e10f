/*
 * Draws Graphviz files as PNG pictures, with one child process per file. render_dot_files picks
 * the files of a directory that have no picture yet and passes them to render_dot_paths, which
 * starts children up to the limit and then waits for one before each further start. A file that
 * fails adds a text to the failures and the rest carry on.
 */
#include "morv/diagnostics/render.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/core.h>

extern char** environ;

namespace morv::diagnostics {

namespace fs = std::filesystem;

RenderResult render_dot_files(const fs::path& dir, std::string program, std::size_t max_parallel) {
  std::vector<fs::path> todo;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".dot") continue;
    fs::path png = entry.path();
    png.replace_extension(".png");
    if (!fs::exists(png)) todo.push_back(entry.path());
  }
  return render_dot_paths(std::move(todo), std::move(program), max_parallel);
}

RenderResult render_dot_paths(std::vector<fs::path> todo, std::string program, std::size_t max_parallel) {
  RenderResult result;
  std::sort(todo.begin(), todo.end());
  // With a limit of 0 the loop below would wait for a child while none is running.
  max_parallel = std::max<std::size_t>(1, max_parallel);

  std::map<pid_t, fs::path> running;
  // Waits for one of our own children (never another child of the program).
  auto reap_one = [&] {
    // Needs a non-empty map. It picks the lowest pid, which need not be the first child to end.
    auto it = running.begin();
    int status = 0;
    pid_t pid;
    do {
      pid = ::waitpid(it->first, &status, 0);
    } while (pid < 0 && errno == EINTR);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      result.rendered.push_back(it->second);
    else
      result.failures.push_back(fmt::format("{}: {} failed", it->second.string(), program));
    running.erase(it);
  };

  for (const auto& dot : todo) {
    while (running.size() >= max_parallel) reap_one();
    fs::path png = dot;
    png.replace_extension(".png");
    std::vector<std::string> args = {program, "-Tpng", "-o", png.string(), dot.string()};
    std::vector<char*> argv;
    // These pointers reach into args, so args must not change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns its error code instead of setting errno.
    if (rc != 0) {
      result.failures.push_back(
          fmt::format("{}: cannot start {}: {}", dot.string(), program, std::strerror(rc)));
      continue;
    }
    running.emplace(pid, dot);
  }
  while (!running.empty()) reap_one();
  std::sort(result.rendered.begin(), result.rendered.end());
  return result;
}

}  // namespace morv::diagnostics
