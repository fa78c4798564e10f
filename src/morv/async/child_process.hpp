#pragma once
// Child processes for tasks on the event loop: a program started with an
// argument list and an environment (no shell), its standard output and error
// inherited or sent to a file, its end awaited through a pidfd, and the
// termination and kill signals.
//
// The child gets standard input, output and error and no other descriptor of
// this process (listening sockets, lock files and logs stay here), its signal
// mask cleared, and the dispositions exec leaves: handled signals back to
// their defaults, ignored ones (SIGPIPE in the daemon) still ignored.
//
// The loop reaps the child as soon as it ends, whether anyone waits for it or
// not, and keeps its exit code. A handle may be dropped while the child runs:
// the loop still reaps it. POSIX only. Loop-only: made and used on the loop
// of the executor given to `spawn`.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/async/task.hpp"

namespace morv::async {

struct SpawnOptions {
  // The child's environment as "NAME=value" entries; nothing: a copy of this
  // process's.
  std::optional<std::vector<std::string>> environment;
  // Standard output and error both go to this file, created or emptied
  // (mode 0644); nothing: both are inherited.
  std::optional<std::filesystem::path> output_file;
  // Standard error alone goes to this file, created or emptied (mode 0644);
  // standard output then goes to `output_file` alone (or is inherited).
  std::optional<std::filesystem::path> error_file;
  // Standard output and error each go to a pipe of their own, read here
  // through stdout_pipe() and stderr_pipe(); the files above are then unused.
  bool pipe_output = false;
  // Standard input comes from a pipe whose write end is handed over through
  // stdin_pipe(): a child that stops at the end of its input then ends with
  // this process, however this process ends. Without it, standard input is
  // inherited.
  bool pipe_input = false;
  // The child's working directory; nothing: this process's.
  std::optional<std::filesystem::path> working_directory;
};

// This process's environment with `name` set to `value` (replaced when
// present, else appended). For children that need one variable more; the
// process's own environment is left alone (setenv is unsafe once threads run).
std::vector<std::string> environment_with(std::string_view name, std::string_view value);
// `environment` (entries "NAME=value") with `name` set to `value`.
std::vector<std::string> environment_with(std::vector<std::string> environment, std::string_view name,
                                          std::string_view value);

class ChildProcess {
 public:
  struct State;

  // Starts `argv[0]` with `argv`: a path when it holds a slash, else a name
  // looked up on this process's PATH. Throws std::system_error when the
  // program cannot be started (missing, not executable) or the output file
  // cannot be opened, and std::invalid_argument for an empty argv.
  static std::shared_ptr<ChildProcess> spawn(const Executor& ex, std::vector<std::string> argv,
                                             SpawnOptions options = {});

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  const std::vector<std::string>& argv() const;
  // True once the child has ended and was reaped.
  bool exited() const;
  // The exit status, or minus the number of the signal that ended it;
  // nothing while it runs.
  std::optional<int> exit_code() const;
  // Waits for the end and returns the exit code. Throws `operation_aborted`
  // when the waiting task is cancelled (the child runs on).
  Task<int> wait() const;

  // With `pipe_output`: the read ends of the child's standard output and
  // error, each handed over once (the caller closes it); -1 otherwise.
  int take_stdout_pipe();
  int take_stderr_pipe();
  // With `pipe_input`: the write end of the child's standard input, handed
  // over once (the caller closes it); -1 otherwise.
  int take_stdin_pipe();

  // SIGTERM and SIGKILL; nothing once the child was reaped.
  void terminate() const;
  void kill() const;
  void send_signal(int signal_number) const;

 private:
  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace morv::async
