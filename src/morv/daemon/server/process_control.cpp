/*
 * Turns service names into running child processes and brings them down again. A launch looks up
 * the program in a fixed table, puts MORV_ROOT into the child's environment, spawns it and then
 * records the pid under the root's run directory; the handle goes back to the caller, who keeps
 * it. Stopping works on those handles, not on the pid files: terminate, wait for a shared grace
 * time, kill what is left, reap, and rename the pid file. Service launches and plotter launches
 * differ in how the arguments arrive, where the output goes and what the pid file is called.
 */
#include "morv/daemon/server/process_control.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/util/log.hpp"

namespace morv::daemon {
namespace fs = std::filesystem;
namespace {

const Logger& log() {
  static const Logger logger("morv.daemon.process_control");
  return logger;
}

// Searched from the top by exact name. Both columns view string literals, so the span handed out
// by name_map stays valid for the life of the program.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kNameMap = {{
    {"morv", "morv"},
    {"morv_data_layer", "svc_data_layer"},
    {"morv_data_layer_http", "svc_data_layer_http"},
    {"morv_wallet", "svc_wallet"},
    {"morv_full_node", "svc_full_node"},
    {"morv_harvester", "svc_harvester"},
    {"morv_farmer", "svc_farmer"},
    {"morv_introducer", "svc_introducer"},
    {"morv_timelord", "svc_timelord"},
    {"morv_vdf_launcher", "vdf_launcher"},
    {"morv_full_node_simulator", "svc_simulator"},
    {"morv_seeder", "svc_seeder"},
    {"morv_crawler", "svc_crawler"},
}};

// Splits at the space character alone; tabs stay inside a word and quotes have no meaning. Runs of
// spaces give no empty words: "a  b " yields "a" and "b", and a text of spaces yields an empty
// list, which launch_service refuses.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    // The last word has no space after it, so find gives npos; the minimum turns that into the
    // text's end and the loop stops.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    words.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

// Failures are ignored: the pid file only tells people what runs.
void write_pid_file(const fs::path& path, pid_t pid) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::trunc);
  out << pid << "\n";
}

std::vector<std::string> child_environment(const fs::path& root) {
  return async::environment_with("MORV_ROOT", root.string());
}

// Waiting one after another still ends when the slowest child ends, since the others run on
// meanwhile. The vector is taken by value so that the handles live as long as this coroutine.
async::Task<void> wait_all(std::vector<std::shared_ptr<async::ChildProcess>> processes) {
  for (const auto& p : processes) co_await p->wait();
}

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> name_map() { return kNameMap; }

// Replaces character for character, so the length stays: "morv_wallet --testing=true" becomes
// "morv_wallet---testing=true". Two names that differ only in blanks, slashes and dashes share one
// result.
std::string clean_service_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == ' ' || c == '/') c = '-';
  return out;
}

fs::path service_launch_lock_path(const fs::path& root, std::string_view service_name) {
  return root / "run" / clean_service_name(service_name);
}

fs::path pid_path_for_service(const fs::path& root, std::string_view service_name, std::string_view job_id) {
  return root / "run" / (clean_service_name(service_name) + std::string(job_id) + ".pid");
}

fs::path killed_pid_path(const fs::path& pid_path) {
  fs::path p = pid_path;
  return p.replace_extension(".pid-killed");
}

fs::path plotter_log_path(const fs::path& root, std::string_view job_id) {
  return root / "plotter" / ("plotter_log_" + std::string(job_id) + ".txt");
}

fs::path running_program_directory() {
  std::error_code ec;
  // The link names the real executable however the daemon was started, so neither the working
  // directory nor argv[0] matters. For /opt/bin/morv the candidate below is /opt/libexec/morv.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot find the running program");
  const fs::path installed = self.parent_path().parent_path() / "libexec" / "morv";
  // An error while looking counts as "not a directory" and leads to the program's own directory.
  if (fs::is_directory(installed, ec)) return installed;
  return self.parent_path();
}

fs::path executable_for_service(std::string_view service_name, const fs::path& program_dir) {
  for (const auto& [service, program] : kNameMap)
    if (service == service_name) return program_dir / program;
  throw std::invalid_argument(fmt::format("No program for service {}", service_name));
}

LaunchedProcess launch_service(const async::Executor& ex, const fs::path& root, std::string_view command,
                               const fs::path& program_dir) {
  std::vector<std::string> args = split_blanks(command);
  if (args.empty()) throw std::invalid_argument("empty service command");
  // The first word is a key of the table, not a path, so an unlisted program is refused with an
  // exception before anything is spawned.
  args[0] = executable_for_service(args[0], program_dir).string();
  log().debug("Launching service {} with MORV_ROOT: {}", args, root.string());
  async::SpawnOptions options;
  options.environment = child_environment(root);
  auto process = async::ChildProcess::spawn(ex, args, std::move(options));
  const fs::path pid_path = pid_path_for_service(root, command);
  // Written after the spawn, because the pid exists only then, and before the handle is moved into
  // the result.
  write_pid_file(pid_path, process->pid());
  return {std::move(process), pid_path};
}

LaunchedProcess launch_plotter(const async::Executor& ex, const fs::path& root, std::string_view service_name,
                               std::vector<std::string> args, std::string_view job_id, const fs::path& program_dir) {
  if (args.empty()) throw std::invalid_argument("empty plotter command");
  args[0] = executable_for_service(args[0], program_dir).string();
  const fs::path log_path = plotter_log_path(root, job_id);
  std::error_code ec;
  // A rerun with the same job id must not show the old log. Failing to remove it is ignored,
  // whereas a plotter directory that cannot be created throws, because the child's output is to go
  // there.
  if (fs::is_directory(log_path.parent_path(), ec)) {
    fs::remove(log_path, ec);
  } else {
    fs::create_directories(log_path.parent_path());
  }
  log().info("Service array: {}", args);
  async::SpawnOptions options;
  options.environment = child_environment(root);
  options.output_file = log_path;
  auto process = async::ChildProcess::spawn(ex, args, std::move(options));
  const fs::path pid_path = pid_path_for_service(root, service_name, job_id);
  write_pid_file(pid_path, process->pid());
  return {std::move(process), pid_path};
}

// The arguments are taken by value because the coroutine uses them after it has been suspended,
// when the caller's own objects may be gone.
async::Task<bool> kill_processes(std::vector<std::shared_ptr<async::ChildProcess>> processes, fs::path root,
                                 std::string service_name, std::string job_id, std::chrono::steady_clock::duration grace) {
  const fs::path pid_path = pid_path_for_service(root, service_name, job_id);
  // Everyone gets the signal before anyone is waited for, so the grace time is shared: three
  // children with 15 seconds of grace have 15 seconds together, not 45.
  for (const auto& p : processes) {
    log().info("sending term signal to {}", service_name);
    p->terminate();
  }
  bool all_ended = co_await async::with_timeout(wait_all(processes), grace);
  if (!all_ended) {
    for (const auto& p : processes) {
      // Children that ended within the grace time need no kill, even when a slower one used it up.
      if (p->exited()) continue;
      log().info("sending kill signal to {}", service_name);
      p->kill();
    }
  }
  // This second wait has no time limit. It collects the exit codes and makes sure that the
  // children have ended before the pid file changes its name.
  for (const auto& p : processes) {
    const int code = co_await p->wait();
    log().info("process {} returned {}", service_name, code);
  }
  std::error_code ec;
  const fs::path killed = killed_pid_path(pid_path);
  fs::remove(killed, ec);
  fs::rename(pid_path, killed, ec);
  co_return true;
}

async::Task<bool> kill_service(fs::path root, ServiceProcesses* services, std::string service_name,
                               std::chrono::steady_clock::duration grace) {
  auto it = services->find(service_name);
  if (it == services->end()) co_return false;
  // The entry leaves the map before the first suspension. A second stop for the same name,
  // arriving while this one waits, finds nothing and returns false, and no iterator is kept across
  // a wait in which the map may change.
  auto processes = std::move(it->second);
  services->erase(it);
  co_return co_await kill_processes(std::move(processes), std::move(root), std::move(service_name), "", grace);
}

}  // namespace morv::daemon
