/*
 * Runs programs as child processes for the command tests and collects their exit status and both
 * output streams. MorvRoot::morv puts the temporary root's options in front of the arguments,
 * points the environment at decoy directories and hands over to run_program. run_program_serving
 * does the same from a second thread, so that an io_context in the test process keeps running
 * meanwhile. The config helpers work on the root's config file, which init_with_free_ports first
 * has the program create.
 */
#include "cmds/morv_runner.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "morv/async/child_process.hpp"
#include "morv/util/config.hpp"
#include "morv/async/timeout.hpp"
#include "support/run_task.hpp"

extern char** environ;

namespace morv::cmds::testing {
namespace fs = std::filesystem;

// Starts from the test's own environment; an entry in env replaces an inherited one, and a later
// entry replaces an earlier one of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const std::string& add : env) {
    // The "=" is kept in the name so that "MORV_ROOT=" does not match a longer variable name.
    // Entries must contain one: otherwise npos + 1 is 0, and the empty name would erase the whole
    // list.
    const std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
    environment.push_back(add);
  }
  return environment;
}

MorvRun run_program(const fs::path& program, const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::string>& env) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec leaves the child only the copies at 0, 1 and 2. If it inherited the write end of
  // its own input, it would not see that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  // Holds pointers into the strings of all, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = environment_with(env);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's copies of the child's ends are closed next; with a write end still open here, the
  // reads below would not reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  // Small inputs fit the pipe's buffer.
  if (!input.empty() && ::write(in_pipe[1], input.data(), input.size()) < 0) {
  }
  ::close(in_pipe[1]);
  MorvRun run;
  // Both pipes are watched together, since a child blocked on a full error pipe would not finish
  // its output.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed stream has descriptor -1, which poll ignores. Testing for any event, not just
      // POLLIN, lets a hang-up reach the read that returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives a negative value, for example -9 for SIGKILL, which cannot be
  // mistaken for an exit code.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The port is not
// held after the return.
std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

MorvRun run_program_serving(boost::asio::io_context& io, const fs::path& program, const std::vector<std::string>& args,
                            const std::string& input, const std::vector<std::string>& env) {
  // Set after result is written; result itself is read only after the join.
  std::atomic<bool> done{false};
  MorvRun result;
  std::thread child([&] {
    result = run_program(program, args, input, env);
    done = true;
  });
  while (!done) morv::testing::run_task(io, async::sleep(std::chrono::milliseconds(10)));
  child.join();
  return result;
}

MorvRoot::MorvRoot() : root_(dir_.path() / "root"), keys_root_(dir_.path() / "keys") {}

std::vector<std::string> MorvRoot::arguments(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"--root-path", root_.string(), "--keys-root-path", keys_root_.string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The caller's entries come last, so they win over the decoys in environment_with.
std::vector<std::string> MorvRoot::environment(const std::vector<std::string>& env) const {
  std::vector<std::string> environment{"MORV_ROOT=" + (dir_.path() / "not-this-root").string(),
                                       "MORV_KEYS_ROOT=" + (dir_.path() / "not-these-keys").string()};
  environment.insert(environment.end(), env.begin(), env.end());
  return environment;
}

MorvRun MorvRoot::morv(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::string>& env) const {
  return run_program(MORV_PROGRAM, arguments(args), input, environment(env));
}

void MorvRoot::init_with_free_ports() const {
  const MorvRun init = morv({"init"});
  if (init.status != 0) throw std::runtime_error("morv init failed: " + init.out + init.err);
  edit_config([](YAML::Node& config) {
    config["self_hostname"] = "127.0.0.1";
    config["daemon_port"] = free_port();
    // Copied, not drawn again, so that both settings name the same port.
    config["ui"]["daemon_port"] = config["daemon_port"];
    config["harvester"]["port"] = free_port();
    config["harvester"]["rpc_port"] = free_port();
    config["logging"]["log_level"] = "WARNING";
  });
}

YAML::Node MorvRoot::config() const { return load_config(root_, kConfigFileName, std::nullopt, false); }

// locked stays in scope until the save is done. If change throws, nothing is written.
void MorvRoot::edit_config(const std::function<void(YAML::Node&)>& change) const {
  LockedConfig locked = lock_and_load_config(root_, kConfigFileName);
  change(locked.config);
  save_config(root_, kConfigFileName, locked.config);
}

}  // namespace morv::cmds::testing
