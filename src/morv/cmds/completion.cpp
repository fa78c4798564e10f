/*
 * Turns the CLI11 command tree into shell completion scripts. collect() flattens the tree into a
 * map from command path to the words that may follow it, and print_completion_script renders that
 * map for bash, zsh or fish. print_completion_via_program takes another route: it starts the morv
 * found on PATH with _MORV_COMPLETE set, for example to "bash_source", and copies the child's
 * output, so the script describes that program's tree and not the caller's.
 */
#include "morv/cmds/completion.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "morv/async/child_process.hpp"

namespace morv::cmds {
namespace {

// Every command path of the tree ("morv", "morv rpc", ...) with the words
// that may follow it: its visible subcommands, then its long options.
using Paths = std::map<std::string, std::vector<std::string>>;

void collect(const CLI::App& app, const std::string& path, Paths& out) {
  // This reference stays valid while the recursion below adds entries, because inserting into a
  // std::map does not move existing elements.
  std::vector<std::string>& words = out[path];
  // CLI11 hides a subcommand whose group is empty, so it is left out together with the branch
  // under it.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); })) {
    words.push_back(sub->get_name());
    collect(*sub, path + " " + sub->get_name(), out);
  }
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) words.push_back("--" + name);
  }
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string bash_script(const Paths& paths) {
  std::string steps, cases;
  for (const auto& [path, words] : paths) {
    // The walk starts at "morv", so the root needs no step. A typed word that forms no known path,
    // such as an option, matches no case and leaves $path as it was.
    if (path != "morv") steps += fmt::format("      \"{}\") path=\"$path $w\" ;;\n", path);
    cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", path, join(words));
  }
  // Doubled braces are fmt escapes for literal ones. The shell loop stops before COMP_CWORD, so
  // the word still being typed filters the candidates but does not move the path.
  return fmt::format(
      "_morv_completion() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" path=\"morv\" words=\"\" i w\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=\"${{COMP_WORDS[i]}}\"\n"
      "    case \"$path $w\" in\n{}"
      "    esac\n"
      "  done\n"
      "  case \"$path\" in\n{}"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _morv_completion morv\n",
      steps, cases);
}

std::string fish_script(const Paths& paths) {
  std::string out =
      "function __morv_path\n"
      "  set -l path morv\n"
      "  for w in (commandline -opc)[2..-1]\n"
      "    switch \"$path $w\"\n";
  for (const auto& [path, words] : paths)
    if (path != "morv") out += fmt::format("      case '{}'\n        set path \"$path $w\"\n", path);
  out += "    end\n  end\n  echo $path\nend\n";
  for (const auto& [path, words] : paths)
    out += fmt::format("complete -c morv -n 'test (__morv_path) = \"{}\"' -a '{}'\n", path, join(words));
  return out;
}

}  // namespace

const std::vector<std::string>& completion_shells() {
  static const std::vector<std::string> shells{"bash", "zsh", "fish"};
  return shells;
}

std::optional<std::string> current_completion_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr) return std::nullopt;
  // /usr/bin/zsh gives "zsh"; /bin/sh gives "sh", which is not in the list, so nothing is
  // returned.
  const std::string name = std::filesystem::path(shell).filename().string();
  for (const std::string& s : completion_shells())
    if (s == name) return name;
  return std::nullopt;
}

int print_completion_script(const CLI::App& app, std::string_view request, Console& console) {
  Paths paths;
  collect(app, "morv", paths);
  if (request == "bash_source") {
    console.out << bash_script(paths);
  } else if (request == "zsh_source") {
    // bashcompinit gives zsh the bash `complete` command, so one script serves both shells.
    console.out << "autoload -U +X bashcompinit && bashcompinit\n" << bash_script(paths);
  } else if (request == "fish_source") {
    console.out << fish_script(paths);
  } else {
    console.err << "Unknown completion request: " << request << "\n";
    return 2;
  }
  return 0;
}

int print_completion_via_program(const std::string& shell, Console& console) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copy that dup2 puts on its
  // stdout lacks the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    console.err << "Error: cannot make a pipe\n";
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> env = async::environment_with("_MORV_COMPLETE", shell + "_source");
  // These pointers lead into the strings of env, which must stay alive and unchanged until the
  // spawn.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string name = "morv";
  char* argv[] = {name.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "morv", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    ::close(fds[0]);
    console.err << "Error: cannot run morv: " << std::strerror(rc) << "\n";
    return 1;
  }
  char buffer[4096];
  ssize_t n = 0;
  // The output is drained before the wait, since a child blocked on a full pipe would never exit.
  // End of file can arrive because the parent has closed its own write end.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) console.out.write(buffer, n);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as a failure too; output copied so far stays printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    console.err << "Error: morv ended with a failure while generating the completion script\n";
    return 1;
  }
  return 0;
}

}  // namespace morv::cmds
