/*
 * Runs a program on a pseudo-terminal and plays the user at it. The child gets the slave side as
 * its controlling terminal and standard streams; the parent collects output from the master side
 * and sends the replies in order. A reply goes out once its prompt has appeared after the previous
 * match and, for hidden input, once the echo is off. When the terminal closes, the child is waited
 * for and its status returned with the output.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "cmds/morv_runner.hpp"


namespace morv::cmds::testing {
namespace fs = std::filesystem;

namespace {

// Typed text that arrives before the program switched the echo off would be
// thrown away by the switch: hidden answers wait for it.
bool echo_is_off(int master) {
  termios t{};
  return ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0;
}

}  // namespace

MorvRun run_in_terminal(const fs::path& program, const std::vector<std::string>& args,
                        const std::vector<TerminalStep>& steps, const std::vector<std::string>& env) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer to the strings in `all`, which must not change before the exec. Both arrays
  // are built ahead of the fork, leaving the child nothing to allocate.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = environment_with(env);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // If the slave already is one of the descriptors 0 to 2, closing it would take away a standard
    // stream.
    if (slave > 2) ::close(slave);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);

  MorvRun run;
  std::size_t step = 0;
  std::size_t matched = 0;  // output up to here was matched by earlier steps
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[4096];
  for (;;) {
    if (step < steps.size()) {
      const std::size_t at = run.out.find(steps[step].expect, matched);
      if (at != std::string::npos && (!steps[step].hidden || echo_is_off(master))) {
        matched = at + steps[step].expect.size();
        const std::string line = steps[step].reply + "\n";
        if (::write(master, line.data(), line.size()) < 0) break;
        ++step;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Looks at the next step before polling, since its prompt may already be in the collected
        // output.
        continue;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        run.out += "\n[no prompt \"" + steps[step].expect + "\"]\n";
        step = steps.size();
      }
    }
    pollfd fd{master, POLLIN, 0};
    // The 200 ms limit brings the loop back to the echo and deadline checks when no output
    // arrives.
    const int ready = ::poll(&fd, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') run.out.push_back(buffer[i]);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the program and every holder of the terminal are gone
  }
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code is kept as it is; death by a signal becomes negative, so SIGKILL gives -9.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

MorvRun morv_in_terminal(const MorvRoot& root, const std::vector<std::string>& args,
                         const std::vector<TerminalStep>& steps, const std::vector<std::string>& env) {
  return run_in_terminal(MORV_PROGRAM, root.arguments(args), steps, root.environment(env));
}

}  // namespace morv::cmds::testing
