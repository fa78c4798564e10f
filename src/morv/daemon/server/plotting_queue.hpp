#pragma once
// The daemon's plotting jobs: each a run of `morv plotters ...` started as a
// child process, in named queues, one after another or side by side with
// staggered delays. The log of every running job is followed line by line
// (reads on a small thread pool), every change goes out as a
// "state_changed" push, and a finished job's final directory joins the
// harvester's plot directories. Request keys and argument lists:
// docs/daemon.md.
//
// Loop-only, a part of the daemon's WebSocketServer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/daemon/server/process_control.hpp"
#include "morv/util/json.hpp"

namespace morv::daemon {

struct PlottingQueueOptions {
  std::filesystem::path root;
  std::filesystem::path program_dir;
  // Recorded processes of the daemon: a started job's process is recorded
  // under the job's service name while it runs.
  ServiceProcesses* services = nullptr;
  // Sends a push (the whole message text) to every "morv_plotter" socket.
  std::function<void(std::string text)> push;
  std::chrono::steady_clock::duration kill_grace = std::chrono::seconds(15);
  std::chrono::steady_clock::duration log_poll_interval = std::chrono::milliseconds(500);
};

// The argument list of job `index` of a request, without the "-D" added at
// its start. Throws ValueError for a missing required key and
// std::invalid_argument for an unknown plotter or plot type.
std::vector<std::string> build_plotting_command_args(const Json& request, int index);

// Whether a line of a plotter's log marks its plot as made. `temp_dir` and
// `final_dir` are the request's "t" and "d".
bool is_finishing_line(std::string_view plotter, std::string_view temp_dir, std::string_view final_dir,
                       std::string_view line);

class PlottingQueue {
 public:
  PlottingQueue(async::Executor ex, PlottingQueueOptions options);
  ~PlottingQueue();
  PlottingQueue(const PlottingQueue&) = delete;
  PlottingQueue& operator=(const PlottingQueue&) = delete;

  // The answers of the "start_plotting" and "stop_plotting" commands.
  Json start_plotting(const Json& request);
  async::Task<Json> stop_plotting(Json request);
  // Every job as sent to clients, with its log; or only the job `id`,
  // without it.
  JsonArray extract_plot_queue(const std::optional<std::string>& id = std::nullopt) const;

  // From now on no job starts (the daemon is stopping).
  void stop_starting();
  // Ends every job's task (their processes are the daemon's to stop).
  async::Task<void> close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morv::daemon
