#pragma once
// Runs the real `morv` program as a child process against a temporary root
// and keys root, with its input given and its output collected.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "support/temp_dir.hpp"

namespace boost::asio {
class io_context;
}

namespace morv::cmds::testing {

struct MorvRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `program` with `args`; `input` on its standard input; `env` entries
// ("NAME=value") added to this process's environment.
MorvRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::string& input = "", const std::vector<std::string>& env = {});

// As run_program, on a thread of its own while `io` runs here until the
// program has ended: the loop serves the services the program talks to.
MorvRun run_program_serving(boost::asio::io_context& io, const std::filesystem::path& program,
                            const std::vector<std::string>& args, const std::string& input = "",
                            const std::vector<std::string>& env = {});

// This process's environment with `env` entries ("NAME=value") added or
// replacing those of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& env);

// A port nobody listens on now (the kernel's choice for a bound socket).
std::uint16_t free_port();

// A root directory and a keys root of their own; `morv(...)` passes both.
class MorvRoot {
 public:
  MorvRoot();
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& keys_root() const { return keys_root_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  MorvRun morv(const std::vector<std::string>& args, const std::string& input = "",
               const std::vector<std::string>& env = {}) const;
  // The arguments and environment entries `morv` gets: both roots, and
  // MORV_ROOT/MORV_KEYS_ROOT pointing where nothing may be written.
  std::vector<std::string> arguments(const std::vector<std::string>& args) const;
  std::vector<std::string> environment(const std::vector<std::string>& env) const;

  // `morv init`, then free ports for the daemon and the harvester.
  void init_with_free_ports() const;
  YAML::Node config() const;
  void edit_config(const std::function<void(YAML::Node&)>& change) const;

 private:
  morv::testing::TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path keys_root_;
};

}  // namespace morv::cmds::testing

namespace morv::cmds::testing {

// One step of a dialogue at a terminal: wait until `expect` shows in the
// output (after what earlier steps matched) and, for a `hidden` prompt, until
// the program turned the echo off; then type `reply` and a line end.
struct TerminalStep {
  std::string expect;
  std::string reply;
  bool hidden = true;
};

// `program` with `args` on a pseudo-terminal of its own (standard input,
// output and error), answering its prompts with `steps`. `out` holds what the
// terminal showed, line ends as "\n". A prompt that does not come within
// 30 s ends the program (status -9 or its own) and the run.
MorvRun run_in_terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::vector<TerminalStep>& steps, const std::vector<std::string>& env = {});

// MorvRoot::morv at a terminal.
MorvRun morv_in_terminal(const MorvRoot& root, const std::vector<std::string>& args,
                         const std::vector<TerminalStep>& steps, const std::vector<std::string>& env = {});

}  // namespace morv::cmds::testing
