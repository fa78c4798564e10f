#pragma once
// The VDF client launcher: keeps `process_count` vdf_client processes
// pointed at a timelord's VDF server, starting each again 0.1 s after it
// ends, until stopped. The program vdf_launcher and in-process assemblies
// use these functions. Loop-only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/async/child_process.hpp"
#include "morv/async/clock.hpp"
#include "morv/async/mutex.hpp"

namespace morv::timelord {

// The running clients and the stopped flag, changed under `lock`.
struct LauncherState {
  async::Mutex lock;
  std::vector<std::shared_ptr<async::ChildProcess>> active_processes;
  bool stopped = false;
};

struct LauncherOptions {
  // The client program; empty: find_vdf_client().
  std::filesystem::path vdf_client;
  // Where each client's output is collected while it runs (one file pair
  // per index, removed when its keeper ends); empty: the temporary directory.
  std::filesystem::path output_dir;
  const async::Clock* clock = nullptr;  // the system clock when null
};

// The file vdf_client beside this process's own executable. Throws
// std::runtime_error "can't find vdf_client binary" when there is none.
std::filesystem::path find_vdf_client();

// The keeper of client `counter`: starts `vdf_client IP PORT COUNTER`
// (environment: PATH, the client's directory, alone), logs its output when
// it ends and starts it again, until the state is stopped. A failed
// resolution or start is retried after 1 s, doubling up to 10 s. Throws
// when the client program cannot be found.
async::Task<void> spawn_process(std::shared_ptr<LauncherState> state, std::string host, std::uint16_t port,
                                int counter, bool prefer_ipv6, LauncherOptions options);

// One keeper per index of the section's `process_count`, pointed at its
// `host` (else `self_hostname`) and `port`; returns when all have ended.
async::Task<void> spawn_all_processes(std::shared_ptr<LauncherState> state, YAML::Node config,
                                      LauncherOptions options);

// Sets the stopped flag and kills every running client.
async::Task<void> kill_processes(std::shared_ptr<LauncherState> state);

}  // namespace morv::timelord
