/*
 * Keeps a fixed number of VDF client processes alive. spawn_all_processes starts one keeper per
 * index, and each spawn_process loops through resolving the host, starting the client, waiting for
 * it to end and logging its output. The keepers share one LauncherState: they list their running
 * client there, and kill_processes sets the flag that ends their loops. The lock is held only for
 * short updates, never while waiting for a client.
 */
#include "morv/timelord/vdf_launcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/server/network.hpp"
#include "morv/util/config.hpp"
#include "morv/util/log.hpp"

namespace morv::timelord {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const Logger& logger() {
  static const Logger log("morv.timelord.vdf_launcher");
  return log;
}

// Standard error before this much time after a keeper starts belongs to
// its first phase, which is not logged.
constexpr double kFirstPhaseSeconds = 10;
constexpr auto kRespawnPause = 100ms;
constexpr auto kFirstRetry = 1s;
constexpr auto kLongestRetry = 10s;
// The most of a client's output that is logged for one run.
constexpr std::size_t kMaxLoggedOutput = 64 * 1024;

// Reads at most the first kMaxLoggedOutput bytes and trims trailing white space. A file that
// cannot be opened reads as empty, because gcount is then 0.
std::string read_output(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxLoggedOutput, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

double seconds_since(const async::Clock& clock, async::Clock::SteadyTime start) {
  return std::chrono::duration<double>(clock.steady_now() - start).count();
}

}  // namespace

// Uses the error_code overloads so that an unreadable link or an absent file both end in the one
// exception below.
fs::path find_vdf_client() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path client = self.parent_path() / "vdf_client";
    if (fs::is_regular_file(client, ec)) return client;
  }
  throw std::runtime_error("can't find vdf_client binary");
}

async::Task<void> spawn_process(std::shared_ptr<LauncherState> state, std::string host, std::uint16_t port,
                                int counter, bool prefer_ipv6, LauncherOptions options) {
  const async::Clock& clock = options.clock ? *options.clock : async::system_clock();
  // Looked up outside the loop's try block, so a missing client throws to the caller instead of
  // being retried.
  const fs::path client = options.vdf_client.empty() ? find_vdf_client() : options.vdf_client;
  const auto ex = co_await boost::asio::this_coro::executor;
  const fs::path dir = options.output_dir.empty() ? fs::temp_directory_path() : options.output_dir;
  // The process id and the index keep the files of several launchers and keepers apart in a shared
  // directory.
  const std::string stem = "vdf_client_" + std::to_string(::getpid()) + "_" + std::to_string(counter);
  const fs::path out_file = dir / (stem + ".out");
  const fs::path err_file = dir / (stem + ".err");
  const auto started = clock.steady_now();
  bool first_phase = true;
  auto retry = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
  while (!state->stopped) {
    std::shared_ptr<async::ChildProcess> process;
    std::string failure;
    try {
      // Resolved again before every start, so a host whose address changes is followed at the next
      // restart.
      auto address = co_await resolve(host, prefer_ipv6);
      async::SpawnOptions spawn_options;
      spawn_options.environment = std::vector<std::string>{"PATH=" + client.parent_path().string()};
      spawn_options.output_file = out_file;
      spawn_options.error_file = err_file;
      process = async::ChildProcess::spawn(
          ex, {client.string(), address.to_string(), std::to_string(port), std::to_string(counter)}, spawn_options);
    } catch (const std::exception& e) {
      // A coroutine cannot co_await inside a catch handler, so the text is kept and the retry
      // pause happens after it.
      failure = e.what();
    }
    if (!process) {
      logger().warning("Exception while spawning process {}: {}", counter, failure);
      co_await async::sleep(retry);
      // The pauses run 1, 2, 4, 8 and then 10 s, since 16 is cut to the limit.
      retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
      continue;
    }
    // A successful start resets the pause, so the next failure waits 1 s again.
    retry = kFirstRetry;
    {
      auto guard = co_await state->lock.lock();
      // kill_processes may have run while this client was being started, when it was not yet in
      // the list. The check under the lock catches that; otherwise the wait below could last as
      // long as the client does.
      if (state->stopped) process->kill();
      state->active_processes.push_back(process);
    }
    // Waits without the lock, which kill_processes needs in order to end this very client.
    co_await process->wait();
    const std::string out = read_output(out_file);
    const std::string err = read_output(err_file);
    if (!out.empty()) logger().info("VDF client {}: {}", counter, out);
    if (!err.empty()) {
      if (first_phase) {
        if (seconds_since(clock, started) > kFirstPhaseSeconds) first_phase = false;
      } else {
        logger().error("VDF client {}: {}", counter, err);
      }
    }
    logger().info("Process number {} ended.", counter);
    {
      auto guard = co_await state->lock.lock();
      // Removed only after it has ended, so kill_processes can reach the client for as long as it
      // runs.
      std::erase(state->active_processes, process);
    }
    // Keeps a client that exits at once from being restarted in a tight loop.
    co_await async::sleep(kRespawnPause);
  }
  // Reached only through the stopped flag. Failing to remove a file is ignored, as the keeper is
  // done either way.
  std::error_code ignored;
  fs::remove(out_file, ignored);
  fs::remove(err_file, ignored);
}

async::Task<void> spawn_all_processes(std::shared_ptr<LauncherState> state, YAML::Node config,
                                      LauncherOptions options) {
  const YAML::Node section = config["vdf_launcher"];
  const std::string host = section["host"] ? config_require<std::string>(section, "host")
                                           : config_require<std::string>(config, "self_hostname");
  const auto port = config_require<std::uint16_t>(section, "port");
  const auto process_count = config_require<std::uint32_t>(section, "process_count");
  const bool prefer_ipv6 = config_get<bool>(config, "prefer_ipv6", false);
  // Returns before the lookup, so a launcher with no clients does not need the program to be
  // installed.
  if (process_count == 0) {
    logger().info("process_count is 0: no VDF client is started");
    co_return;
  }
  // Looked up once: a missing client ends the launcher.
  if (options.vdf_client.empty()) options.vdf_client = find_vdf_client();
  const auto ex = co_await boost::asio::this_coro::executor;
  async::TaskGroup keepers;
  for (std::uint32_t i = 0; i < process_count; ++i) {
    keepers.spawn(ex, "vdf client keeper",
                  spawn_process(state, host, port, static_cast<int>(i), prefer_ipv6, options));
  }
  // Each keeper loops until the state is stopped, so this normally returns only after
  // kill_processes.
  co_await keepers.wait_all();
}

// Sets the flag and kills under one lock, so a client is either in the list here or sees the flag
// when its keeper registers it. Does not wait for the clients to end; their keepers do that and
// empty the list.
async::Task<void> kill_processes(std::shared_ptr<LauncherState> state) {
  auto guard = co_await state->lock.lock();
  state->stopped = true;
  for (const auto& process : state->active_processes) process->kill();
}

}  // namespace morv::timelord
