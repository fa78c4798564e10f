/*
 * Drives services through a daemon reached over a DaemonProxy. Starting runs from a connection
 * attempt, through spawning the daemon and waiting on its output pipe when nothing answered, to
 * unlocking the keyring, and only then to the calls for single services. Stopping works on an
 * existing connection and never spawns a daemon. JSON replies are reduced to success or failure,
 * which ends up as console text and an exit status of 0 or 1.
 */
#include "morv/cmds/start_stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "morv/async/child_process.hpp"
#include "morv/daemon/server/service_groups.hpp"
#include "morv/util/keychain/keychain_errors.hpp"
#include "morv/util/keychain/keyring_wrapper.hpp"

namespace morv::cmds {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  // -1 means there is nothing to close; launch_start_daemon sets it after closing the write end by
  // hand.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Ties both spawn objects to a scope, so they are destroyed even when a failed posix_spawn leads
// to a throw. It must not be copied: each copy would destroy the same objects.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Reads up to the first non-empty line (the daemon writes an empty line
// before its "cert_path" line), the end of the output, or the timeout.
void read_first_line(int fd) {
  // One deadline covers the whole read, not each byte, so output that trickles in cannot stretch
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + kDaemonFirstLineTimeout;
  std::string line;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as an endless wait, and the deadline can
    // pass between the loop test and this call.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the write side is closed, for instance because the daemon exited before
    // printing a line. The caller is not told; whether the daemon is up shows only when a
    // connection is tried.
    if (n <= 0) return;
    if (c == '\n') {
      // For "\ncert_path\n" the first newline finds `line` empty and is skipped, and the second
      // one ends the read.
      if (!line.empty()) return;
      continue;
    }
    line.push_back(c);
  }
}

// Only a boolean true at data.success counts; a missing field or one of another type is treated as
// a failure.
bool answer_success(const Json& reply) {
  const Json* data = reply.find("data");
  if (data == nullptr || !data->is_object()) return false;
  const Json* ok = data->find("success");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

// Gives text that can be printed in every case: "None" for a missing or null error, a string as it
// is, and other values as JSON.
std::string answer_error(const Json& reply) {
  const Json* data = reply.find("data");
  const Json* error = data != nullptr && data->is_object() ? data->find("error") : nullptr;
  if (error == nullptr || error->is_null()) return "None";
  return error->is_string() ? error->as_string() : error->dump();
}

}  // namespace

void launch_start_daemon(const fs::path& root, const fs::path& keys_root, const fs::path& morv_program) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program. The dup2 below still gives it
  // standard output, since a duplicate does not carry that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};
  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, write_end.fd, STDOUT_FILENO);
  // A session of its own: no terminal hang-up or job-control signal of the
  // command's terminal reaches the daemon.
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSID);

  const std::string program = morv_program.string();
  std::vector<std::string> args{program,        "--root-path", root.string(), "--keys-root-path", keys_root.string(),
                                "run_daemon", "--wait-for-unlock"};
  // The services the daemon launches inherit its environment: they find the
  // same root and keys root as the daemon.
  std::vector<std::string> env = async::environment_with(
      async::environment_with("MORV_ROOT", root.string()), "MORV_KEYS_ROOT", keys_root.string());
  // argv and envp point into the strings of `args` and `env`, so those vectors must not change
  // before posix_spawn returns. Both arrays need the closing null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
  ::close(write_end.fd);
  // The parent's write end has to be closed before the read: while it is open the pipe never
  // reports end of file, and a daemon that dies early would cost the full timeout. The -1 stops
  // the destructor from closing the same number again.
  write_end.fd = -1;
  read_first_line(read_end.fd);
}

std::unique_ptr<daemon::DaemonProxy> create_start_daemon_connection(const fs::path& root, const YAML::Node& config,
                                                                    const fs::path& keys_root,
                                                                    const fs::path& morv_program,
                                                                    Console& console) {
  std::unique_ptr<daemon::DaemonProxy> connection = daemon::connect_to_daemon_and_validate(root, config, console.out);
  if (!connection) {
    console.out << "Starting daemon\n";
    console.out.flush();
    launch_start_daemon(root, keys_root, morv_program);
    // Counted from the end of the launch, so time spent waiting for the first line is not taken
    // from it. The one-second pause is.
    const auto deadline = std::chrono::steady_clock::now() + kDaemonConnectTimeout;
    std::this_thread::sleep_for(1s);
    while (true) {
      connection = daemon::connect_to_daemon_and_validate(root, config, console.out, true);
      // Tested after the attempt, so at least one connection is tried whatever the time.
      if (connection || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(250ms);
    }
  }
  // Applies to a daemon that was already running as well as to one launched above.
  if (connection && connection->is_keyring_locked()) {
    auto& keyring = keychain::KeyringWrapper::get_shared_instance();
    // Cached (from --passphrase-file), the default passphrase, or the prompt.
    const std::string passphrase = keyring.obtain_current_passphrase();
    console.out << "Unlocking daemon keyring\n";
    console.out.flush();
    connection->unlock_keyring(passphrase);
  }
  return connection;
}

int async_start(const fs::path& root, const YAML::Node& config, const std::vector<std::string>& groups, bool restart,
                const fs::path& keys_root, const fs::path& morv_program, Console& console) {
  std::unique_ptr<daemon::DaemonProxy> connection;
  try {
    connection = create_start_daemon_connection(root, config, keys_root, morv_program, console);
  } catch (const keychain::KeychainException&) {
    // Too many wrong passphrases, or no terminal to ask on.
    console.out << "Failed to unlock keyring\n";
    return 1;
  }
  if (!connection) {
    console.out << "Failed to create the morv daemon\n";
    return 1;
  }
  int status = 0;
  for (const std::string& service : daemon::services_for_groups(groups)) {
    if (connection->is_running(service)) {
      console.out << service << ": ";
      // A service left running is not an error: the status stays as it was.
      if (!restart) {
        console.out << "Already running, use `-r` to restart\n";
        continue;
      }
      const Json stopped = connection->stop_service(service);
      if (answer_success(stopped)) {
        console.out << "stopped\n";
      } else {
        // A failed stop does not skip the start below, but the status stays 1 even if that start
        // succeeds.
        console.out << "stop failed\n";
        status = 1;
      }
    }
    console.out << service << ": ";
    // Flushed so that the service name is visible while the start call blocks.
    console.out.flush();
    const Json started = connection->start_service(service);
    if (answer_success(started)) {
      console.out << "started\n";
    } else {
      console.out << fmt::format("{} failed to start. Error: {}\n", service, answer_error(started));
      status = 1;
    }
    console.out.flush();
  }
  connection->close();
  return status;
}

int async_stop(const fs::path& root, const YAML::Node& config, const std::vector<std::string>& groups,
               bool stop_daemon, Console& console) {
  std::unique_ptr<daemon::DaemonProxy> connection = daemon::connect_to_daemon_and_validate(root, config, console.out);
  if (!connection) {
    console.out << "Couldn't connect to morv daemon\n";
    return 1;
  }
  // Here `groups` is not looked at; the daemon's own reply names the services it stopped.
  if (stop_daemon) {
    const Json reply = connection->exit();
    connection->close();
    if (!answer_success(reply)) {
      console.out << "Stop daemon failed " << reply.dump() << "\n";
      return 1;
    }
    // answer_success has already shown that "data" is an object, so at() finds it. The list itself
    // is optional.
    if (const Json* stopped = reply.at("data").find("services_stopped"); stopped != nullptr && stopped->is_array())
      for (const Json& name : stopped->as_array())
        console.out << (name.is_string() ? name.as_string() : name.dump()) << ": Stopped\n";
    console.out.flush();
    std::this_thread::sleep_for(1s);
    console.out << "Daemon stopped\n";
    return 0;
  }
  int status = 0;
  for (const std::string& service : daemon::services_for_groups(groups)) {
    console.out << service << ": ";
    console.out.flush();
    // A service that is not running counts as done and leaves the status alone, so repeating a
    // stop returns 0.
    if (!connection->is_running(service)) {
      console.out << "Not running\n";
      continue;
    }
    if (answer_success(connection->stop_service(service))) {
      console.out << "Stopped\n";
    } else {
      console.out << "Stop failed\n";
      status = 1;
    }
  }
  connection->close();
  return status;
}

}  // namespace morv::cmds
