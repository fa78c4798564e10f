// The daemon's start-up in process: the "cert_path" line, one daemon per
// root, and a failure to listen.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "daemon_test_support.hpp"
#include "morv/daemon/server/process_control.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/util/lockfile.hpp"

namespace morv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using morv::testing::TempDir;

// async_run_daemon on a loop of its own thread, writing to its own stream.
class DaemonRun {
 public:
  // The coroutine is spawned before the thread starts, so `run()` finds work and does not return
  // at once. The thread starts in the body, not in the initializer list, because `error_` and
  // `result_` are declared after `thread_` and must be initialised before the handler can write
  // them.
  DaemonRun(const fs::path& root, DaemonServerOptions server) {
    RunDaemonOptions o;
    o.server = std::move(server);
    o.out = &out_;
    o.process_global_state = false;
    boost::asio::co_spawn(io_, async_run_daemon(root, false, std::move(o)), [this](std::exception_ptr e, int r) {
      error_ = e;
      result_ = r;
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  // Joins only if `result()` has not already done so, and blocks until the loop runs out of work.
  ~DaemonRun() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the end; rethrows the daemon's failure.
  int result() {
    // The join also makes it safe to read `error_` and `result_` without a lock. Call this once: a
    // second join on the same thread throws.
    thread_.join();
    if (error_) std::rethrow_exception(error_);
    return result_;
  }
  // Read this only after `result()`, since the loop's thread writes to the stream until then.
  std::string output() const { return out_.str(); }

 private:
  std::ostringstream out_;
  boost::asio::io_context io_{1};
  std::thread thread_;
  std::exception_ptr error_;
  int result_ = -1;
};

class RunDaemonTest : public ::testing::Test {
 protected:
  TestRoot root;
  ProgramDir programs;
  TempDir keys;
  std::uint16_t port = free_port();
  RunDaemonTest() {
    // The port goes into the root's config, so the test knows where to connect or which port to
    // occupy.
    root.edit([this](YAML::Node& c) { c["daemon_port"] = port; });
  }
  DaemonServerOptions options() { return test_options(programs.path(), keys.path()); }
};

TEST_F(RunDaemonTest, CertPathLineAndOneDaemonPerRoot) {
  DaemonRun first(root.path(), options());
  auto client = connect_when_up(root, port);
  ASSERT_TRUE(client);
  // Started only after the first daemon has answered a connection, so the second is certain to
  // come later.
  DaemonRun second(root.path(), options());
  EXPECT_EQ(second.result(), 2);
  const rpc::RpcTlsFiles files = rpc::rpc_tls_files(root.path(), root.config());
  const std::string line = "\n" +
                           sorted(object({{"ca_crt", files.ca_crt.string()},
                                          {"cert", files.crt.string()},
                                          {"key", files.key.string()},
                                          {"message", "cert_path"},
                                          {"success", true}})) +
                           "\n";
  // The second daemon prints its "cert_path" line before it gives up, so both texts are expected.
  EXPECT_EQ(second.output(), line + "daemon: already launching\n");
  // The first one keeps running until told to exit.
  EXPECT_EQ(client->call("ping").at("value"), Json("pong"));
  EXPECT_EQ(client->call("exit").at("success"), Json(true));
  EXPECT_EQ(first.result(), 0);
  EXPECT_EQ(first.output(), line);
}

TEST_F(RunDaemonTest, FailureToListenEndsTheDaemonAndFreesTheLock) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Occupies the configured port before the daemon starts.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  DaemonRun run(root.path(), options());
  EXPECT_THROW(run.result(), std::exception);
  ::close(taken);
  // `run` is still in scope here, so the lock was given up by the daemon's own ending and not by
  // the destructor of `DaemonRun`.
  EXPECT_TRUE(Lockfile::try_acquire(service_launch_lock_path(root.path(), "daemon")));
}

}  // namespace
}  // namespace morv::daemon
