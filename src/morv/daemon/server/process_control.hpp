#pragma once
// How the daemon runs programs: the table from service names to programs,
// the run-lock, pid-file and plotter-log paths of a root, starting a service
// or a plotting job as a child process, and the stop sequence (termination,
// then a kill once the grace time has passed). Layout of the files:
// docs/daemon.md.
//
// Loop-only: children are started and stopped on the daemon's event loop.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/async/child_process.hpp"
#include "morv/async/task.hpp"

namespace morv::daemon {

// Service name to the program it runs ("morv" is the command line, which the
// plotting jobs run).
std::span<const std::pair<std::string_view, std::string_view>> name_map();

// Blanks and slashes turned into dashes, for file names.
std::string clean_service_name(std::string_view name);
// root/run/<cleaned name>; the lock file is this path with ".lock".
std::filesystem::path service_launch_lock_path(const std::filesystem::path& root, std::string_view service_name);
// root/run/<cleaned name><job id>.pid
std::filesystem::path pid_path_for_service(const std::filesystem::path& root, std::string_view service_name,
                                           std::string_view job_id = "");
// The pid file's name with ".pid" replaced by ".pid-killed".
std::filesystem::path killed_pid_path(const std::filesystem::path& pid_path);
// root/plotter/plotter_log_<job id>.txt
std::filesystem::path plotter_log_path(const std::filesystem::path& root, std::string_view job_id);

// Where the programs of name_map are: the project folder "libexec/morv"
// beside the running program's directory when there is one (an installed
// tree: bin/morv and libexec/morv/svc_*), else the running program's own
// directory (the build tree, where every program lies in one directory).
std::filesystem::path running_program_directory();
// `program_dir`/<program of the service>. Throws std::invalid_argument
// "No program for service {name}" for a name without a row.
std::filesystem::path executable_for_service(std::string_view service_name,
                                             const std::filesystem::path& program_dir);

// Service processes recorded by the daemon under their service names.
using ServiceProcesses = std::map<std::string, std::vector<std::shared_ptr<async::ChildProcess>>, std::less<>>;

struct LaunchedProcess {
  std::shared_ptr<async::ChildProcess> process;
  std::filesystem::path pid_path;
};

// Starts the program of a command text (a service name, optionally followed
// by arguments separated by blanks) with MORV_ROOT set to `root` in its
// environment, inheriting this process's output. Writes the pid file named
// after the whole command text (a failure to write it is ignored). Throws
// what starting throws (std::system_error, std::invalid_argument).
LaunchedProcess launch_service(const async::Executor& ex, const std::filesystem::path& root,
                               std::string_view command, const std::filesystem::path& program_dir);

// Starts a plotting job: `args[0]` is a service name of the table (the
// daemon passes "morv"); output and errors go to the job's plotter log,
// emptied first. The pid file is named after the service and the job id.
LaunchedProcess launch_plotter(const async::Executor& ex, const std::filesystem::path& root,
                               std::string_view service_name, std::vector<std::string> args,
                               std::string_view job_id, const std::filesystem::path& program_dir);

// How long a stopped child may take before it is killed.
inline constexpr std::chrono::seconds kKillGrace{15};

// Sends the termination signal to every process, kills those still running
// after `grace`, waits for all and logs their exit codes, and moves the pid
// file of the service name and job id to its killed name (failures there
// are ignored). Returns true.
async::Task<bool> kill_processes(std::vector<std::shared_ptr<async::ChildProcess>> processes,
                                 std::filesystem::path root, std::string service_name, std::string job_id,
                                 std::chrono::steady_clock::duration grace);

// Removes the name's entry from `services` and stops its processes (pid
// file of the bare name). False when there is no entry.
async::Task<bool> kill_service(std::filesystem::path root, ServiceProcesses* services, std::string service_name,
                               std::chrono::steady_clock::duration grace);

}  // namespace morv::daemon
