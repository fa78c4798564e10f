#pragma once
// svc_data_layer_s3 as a child process: one instance started in a working
// directory that holds "s3_plugin_config.yml", its port read from the start
// line of its log file. The process is stopped when this object goes, unless
// it ended before.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "morv/async/child_process.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace morv::testing {

class S3PluginProcess {
 public:
  // Starts `instance`, whose settings name `log_filename` (relative to the
  // working directory), and waits for it to serve. Throws with the program's
  // console output when it ends or does not start in time.
  S3PluginProcess(boost::asio::io_context& io, std::filesystem::path working_directory, std::string instance,
                  std::string log_filename = "s3_plugin.log")
      : io_(io),
        log_file_(working_directory / log_filename),
        console_file_(working_directory / (instance + ".console.txt")) {
    async::SpawnOptions o;
    o.working_directory = working_directory;
    o.output_file = console_file_;
    child_ = async::ChildProcess::spawn(io.get_executor(), {MORV_SVC_DATA_LAYER_S3, instance}, o);
    const std::regex started("Starting s3 plugin " + instance + " on port ([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + kStartTime;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string text = log();
      if (std::regex_search(text, m, started)) {
        port_ = static_cast<std::uint16_t>(std::stoul(m[1]));
        return;
      }
      if (child_->exited()) break;
      io_.run_for(kPoll);
    }
    stop();
    throw std::runtime_error("the plugin did not start: " + read_file(console_file_));
  }
  ~S3PluginProcess() { stop(); }
  S3PluginProcess(const S3PluginProcess&) = delete;
  S3PluginProcess& operator=(const S3PluginProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // The plugin's base URL as the data layer is configured with it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return read_file(log_file_); }

  // Interrupts the program as a user does; its exit code.
  int interrupt() {
    child_->send_signal(SIGINT);
    return run_task(io_, wait_exit(child_));
  }

 private:
  static constexpr auto kStartTime = std::chrono::seconds(60);
  static constexpr auto kStopTime = std::chrono::seconds(10);
  static constexpr auto kPoll = std::chrono::milliseconds(20);

  static async::Task<int> wait_exit(std::shared_ptr<async::ChildProcess> child) { co_return co_await child->wait(); }

  // Interrupted first, so that it ends as it does for users (and a
  // sanitizer build checks it for leaks); killed when it does not end.
  void stop() {
    if (child_->exited()) return;
    child_->send_signal(SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + kStopTime;
    while (!child_->exited() && std::chrono::steady_clock::now() < deadline) io_.run_for(kPoll);
    if (child_->exited()) return;
    child_->kill();
    run_task(io_, wait_exit(child_));
  }

  boost::asio::io_context& io_;
  std::filesystem::path log_file_;
  std::filesystem::path console_file_;
  std::shared_ptr<async::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

}  // namespace morv::testing
