#pragma once
// Test helpers of the daemon: roots that share one set of certificates, a
// daemon on a thread of its own, a raw WebSocket client that sees every
// message, and directories of programs standing in for the service table.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <yaml-cpp/yaml.h>

#include "morv/async/spawn.hpp"
#include "morv/async/task.hpp"
#include "morv/daemon/server/daemon_server.hpp"
#include "morv/util/json.hpp"
#include "support/temp_dir.hpp"

namespace morv::daemon::testing {

using namespace std::chrono_literals;

// A root made once per test program (key generation is slow): the packaged
// configuration and every certificate.
const std::filesystem::path& certificate_root();

// A fresh root whose configuration uses the shared certificates (absolute
// paths), listens on 127.0.0.1 and runs the daemon on a port the system
// picks.
class TestRoot {
 public:
  TestRoot();
  const std::filesystem::path& path() const { return dir_.path(); }
  YAML::Node config() const;
  void edit(const std::function<void(YAML::Node&)>& change) const;

 private:
  morv::testing::TempDir dir_;
};

// A directory of programs: each name a shell script.
class ProgramDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  // `name` runs `body` (shell text after "#!/bin/sh").
  void script(const std::string& name, const std::string& body) const;
  // `name` runs the test service as `service` (its section name).
  void service(const std::string& name, const std::string& service) const;
  // `name` runs the test child program with these steps.
  void child(const std::string& name, const std::string& steps) const;

 private:
  morv::testing::TempDir dir_;
};

// Options for tests: short heart-beat and kill grace, the given programs.
DaemonServerOptions test_options(const std::filesystem::path& program_dir, const std::filesystem::path& keys_root);

// A WebSocketServer on a loop of its own thread, started; the root's
// `daemon_port` is set to its port so that services find it.
class RunningDaemon {
 public:
  RunningDaemon(const TestRoot& root, DaemonServerOptions options);
  ~RunningDaemon();
  std::uint16_t port() const { return port_; }
  // Closes the daemon (as at exit) and ends its thread. Idempotent.
  void close();
  // Runs a task on the daemon's loop and returns its result.
  template <class T>
  T run(std::function<async::Task<T>(WebSocketServer&)> make) {
    std::promise<T> done;
    boost::asio::post(io_, [&] {
      boost::asio::co_spawn(io_, make(*server_), [&](std::exception_ptr e, T v) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(v));
      });
    });
    return done.get_future().get();
  }

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<WebSocketServer> server_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
};

// A WebSocket client of the daemon with the root's TLS pair, on a loop of
// its own. Every message received is kept in order for `next`.
class WsTestClient {
 public:
  // With `read` false nothing is read until `start_reading`.
  WsTestClient(const TestRoot& root, std::uint16_t port, bool read = true);
  ~WsTestClient();
  void start_reading();
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send(const Json& message);
  // The next message within `timeout`; nothing when none came.
  std::optional<Json> next(std::chrono::milliseconds timeout = 5000ms);
  // A request from `origin` to `destination`; returns it.
  Json send_request(const std::string& command, Json data = Json(), const std::string& destination = "daemon",
                    const std::string& origin = "test_client");
  // Sends a request to the daemon and returns the reply's data, keeping
  // other messages for `next`.
  Json call(const std::string& command, Json data = Json(), std::chrono::milliseconds timeout = 30000ms);
  // True once the daemon closed the link (within `timeout`).
  bool ended(std::chrono::milliseconds timeout = 5000ms);
  void register_as(const std::string& name);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A client of the daemon at `port` once it listens (within 10 s), else null.
std::unique_ptr<WsTestClient> connect_when_up(const TestRoot& root, std::uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10000ms);

// The text of a value with keys sorted: for comparing answers, whose keys
// come sorted.
std::string sorted(const Json& value);

// A JSON object from members. (For tests: no coroutines here.)
Json object(std::initializer_list<JsonMember> members);

}  // namespace morv::daemon::testing
