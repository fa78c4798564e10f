#pragma once
// `start` and `stop`: service groups driven through the root's daemon, which
// `start` launches (`morv run_daemon --wait-for-unlock`, detached) when none
// answers. Blocking: the daemon link runs on a thread of its own.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/cmds/console.hpp"
#include "morv/daemon/daemon_proxy.hpp"

namespace morv::cmds {

// Longest wait for the launched daemon's first line (a first start makes
// the root's certificates before it).
inline constexpr std::chrono::seconds kDaemonFirstLineTimeout{120};
// How long `start` keeps trying to reach a daemon it launched.
inline constexpr std::chrono::seconds kDaemonConnectTimeout{10};

// Starts `morv_program --root-path {root} --keys-root-path {keys_root}
// run_daemon --wait-for-unlock` with MORV_ROOT set to `root` and
// MORV_KEYS_ROOT to `keys_root` (the services it launches inherit both), in
// a session of its own, standard input from /dev/null and standard output a
// pipe; reads the daemon's first line (the "cert_path" line) and lets go of
// the pipe. The daemon outlives the command. Throws std::system_error when
// the program cannot be started.
void launch_start_daemon(const std::filesystem::path& root, const std::filesystem::path& keys_root,
                         const std::filesystem::path& morv_program);

// A validated daemon connection, launching the daemon once when none
// answers ("Starting daemon"), and unlocking a locked keyring with the
// cached or prompted passphrase ("Unlocking daemon keyring"). Nothing when
// no daemon can be reached; KeychainMaxUnlockAttempts passes on.
std::unique_ptr<daemon::DaemonProxy> create_start_daemon_connection(const std::filesystem::path& root,
                                                                    const YAML::Node& config,
                                                                    const std::filesystem::path& keys_root,
                                                                    const std::filesystem::path& morv_program,
                                                                    Console& console);

// Starts every service of the groups (a service named twice is handled
// twice). Returns the exit status: 1 when the daemon could not be reached
// or unlocked, or a service failed to start or stop.
int async_start(const std::filesystem::path& root, const YAML::Node& config, const std::vector<std::string>& groups,
                bool restart, const std::filesystem::path& keys_root, const std::filesystem::path& morv_program,
                Console& console);

// Stops the groups' services, or with `stop_daemon` the daemon and all its
// services. 1 when no daemon answers or a stop failed.
int async_stop(const std::filesystem::path& root, const YAML::Node& config, const std::vector<std::string>& groups,
               bool stop_daemon, Console& console);

}  // namespace morv::cmds
