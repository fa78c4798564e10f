#pragma once
// The svc_full_node program run as users run it: on a test root, up until
// its log says the service started, then stopped with SIGTERM. A program
// that does not come up or stop in time is killed and the test fails.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "full_node/node_fixture.hpp"
#include "morv/async/child_process.hpp"

namespace morv::testing {

struct NodeProgramRun {
  pid_t pid = 0;
  std::optional<int> exit_code;  // none when it had to be killed
  std::string output;            // what it printed
};

struct NodeProgramOptions {
  // Variables added to the environment (MORV_ROOT is the root's).
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  // Runs while the program is up.
  std::function<void()> while_up;
};

// Call through ASSERT_NO_FATAL_FAILURE.
inline void run_node_program(const NodeRoot& root, NodeProgramOptions options, NodeProgramRun& run) {
  using namespace std::chrono_literals;
  YAML::Node config = root.config();
  config["full_node"]["logging"]["log_level"] = "INFO";
  save_config(root.root(), kConfigFileName, config);
  boost::asio::io_context io{1};
  const std::filesystem::path log = root.root() / "program.log";
  std::vector<std::string> environment = async::environment_with("MORV_ROOT", root.root().string());
  for (const auto& [name, value] : options.environment)
    environment = async::environment_with(std::move(environment), name, value);
  auto child = async::ChildProcess::spawn(
      io.get_executor(), {MORV_SVC_FULL_NODE},
      {.environment = environment, .output_file = log, .working_directory = options.working_directory});
  run.pid = child->pid();
  auto output = [&] {
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    return text.str();
  };
  auto stop = [&](std::chrono::seconds grace) {
    child->terminate();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!child->exited() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    if (!child->exited()) {
      child->kill();
      run_task(io, child->wait());
      return false;
    }
    return true;
  };
  const std::filesystem::path debug_log = root.root() / "log" / "debug.log";
  // Up once the service says so in its log.
  auto up = [&] {
    std::stringstream text;
    text << std::ifstream(debug_log).rdbuf();
    return text.str().find("Started full_node service") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!up() && !child->exited() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
  if (!up() || child->exited()) {
    stop(5s);
    run.output = output();
    FAIL() << "the program did not come up\n" << run.output;
  }
  if (options.while_up) options.while_up();
  const bool stopped = stop(60s);
  run.output = output();
  if (!stopped) FAIL() << "the program did not stop on SIGTERM\n" << run.output << "\n" << read_file(debug_log);
  run.exit_code = child->exit_code();
}

}  // namespace morv::testing
