// The beta metrics logger: the interval's limits, the tick schedule of its
// lines, the port probe, missing plot directories and its start and stop
// guards.

#include "morv/daemon/server/metrics_logger.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon_test_support.hpp"
#include "morv/async/timeout.hpp"
#include "support/log_capture.hpp"

namespace morv::daemon {
namespace {

using namespace testing;
using async::Task;
using morv::testing::LogCapture;
using morv::testing::TempDir;

// A missing section or key gives 5, and a set value is held between 1 and 30: 0 and -3 become 1,
// 100 becomes 30, and 7 passes unchanged.
TEST(MetricsLogger, IntervalLimits) {
  struct Case {
    const char* yaml;
    int interval;
  };
  for (const Case& c : {Case{"{}", 5}, Case{"beta: {}", 5}, Case{"beta: {metrics_log_interval: 0}", 1},
                        Case{"beta: {metrics_log_interval: 100}", 30}, Case{"beta: {metrics_log_interval: 7}", 7},
                        Case{"beta: {metrics_log_interval: -3}", 1}})
    EXPECT_EQ(metrics_log_interval(YAML::Load(c.yaml)), c.interval) << c.yaml;
}

// Matches by prefix because many lines end in measured values that differ from run to run; has()
// below compares the whole text.
int count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix);
  return n;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l == text) return true;
  return false;
}

// Runs the logger on `root` until its disk lines came twice.
Task<void> log_two_disk_rounds(std::filesystem::path root, const LogCapture* logs) {
  // The logger shares this coroutine's executor, so the sleep in the loop below is what gives it
  // time to write its lines.
  auto ex = co_await boost::asio::this_coro::executor;
  MetricsLoggerOptions o;
  // The second disk round comes with the twentieth processor line, so a short tick keeps the test
  // short.
  o.tick = std::chrono::milliseconds(5);
  BetaMetricsLogger logger(ex, root, o);
  logger.start_logging();
  // The refused start must leave the running one alone: the loop below still waits for its lines.
  EXPECT_THROW(logger.start_logging(), std::logic_error);
  while (count(logs->messages(), "DISK partitions: ") < 2) co_await async::sleep(std::chrono::milliseconds(5));
  co_await logger.stop_logging();
  // The text of the exception is checked as well as its type, hence the flag.
  bool refused = false;
  try {
    co_await logger.stop_logging();
  } catch (const std::logic_error& e) {
    refused = std::string(e.what()) == "Not yet started";
  }
  EXPECT_TRUE(refused);
}

TEST(MetricsLogger, LinesOnTheirTicks) {
  TestRoot root;
  TempDir plots;
  // Something listens on the full node's port (on IPv4 only).
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is enough for a connection to succeed: the kernel completes it within the backlog,
  // and nothing here has to accept.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const std::string missing = (plots.path() / "gone").string();
  root.edit([&](YAML::Node& c) {
    c["beta"]["metrics_log_interval"] = 1;
    // Makes the logger probe the listener's port in place of the network's usual one.
    c["network_overrides"]["config"]["mainnet"]["default_full_node_port"] = port;
    c["harvester"]["plot_directories"].push_back(plots.path().string());
    c["harvester"]["plot_directories"].push_back(missing);
  });
  LogCapture logs(LogLevel::DEBUG);
  boost::asio::io_context io{1};
  std::exception_ptr failure;
  // The failure is stored and rethrown after the listener is closed; thrown from the handler, it
  // would leave io.run() at once and skip the close.
  boost::asio::co_spawn(io, log_two_disk_rounds(root.path(), &logs), [&](std::exception_ptr e) { failure = e; });
  // Returns when no work is left on the loop, so a logger that kept ticking after its stop would
  // hang the test here.
  io.run();
  ::close(listener);
  if (failure) std::rethrow_exception(failure);

  const auto& lines = logs.messages();
  for (const char* start : {"start_logging", "stop_logging", "done"}) EXPECT_TRUE(has(lines, start)) << start;
  // (The refused second start logged the machine again.)
  for (const char* prefix : {"architecture: ", "processor: ", "cpu count: ", "machine: ", "platform: "})
    EXPECT_EQ(count(lines, prefix), 2) << prefix;
  // Processor, memory and network every interval; disks and ports every
  // tenth, in the same tick as the tenth processor line.
  const int cpu = count(lines, "CPU - percent: ");
  EXPECT_EQ(count(lines, "MEMORY - virtual memory: "), cpu);
  EXPECT_EQ(count(lines, "NETWORK: io counters: "), cpu);
  // The number of processor lines is not fixed, as some may follow the second disk round before
  // the stop. Whole division allows for that: 20 lines give 2 rounds, and so do 23.
  EXPECT_EQ(count(lines, "DISK partitions: "), cpu / 10);
  EXPECT_EQ(count(lines, "DISK - usage root: "), 2);
  EXPECT_EQ(count(lines, "DISK - io counters: "), 2);
  EXPECT_EQ(count(lines, "DISK - usage " + plots.path().string() + ": total="), 2);
  EXPECT_EQ(count(lines, "DISK - usage " + missing + ": Directory not found"), 2);
  EXPECT_EQ(count(lines, "full node port IPv4 [" + std::to_string(port) + "]: open"), 2);
  EXPECT_EQ(count(lines, "full node port IPv6 [" + std::to_string(port) + "]: closed"), 2);
  EXPECT_EQ(count(lines, "BetaMetricsLogger run failed"), 0);
}

}  // namespace
}  // namespace morv::daemon
