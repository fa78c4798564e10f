// Service process control with real children: names and paths, the stop
// sequence, services started through the daemon (the test service on the
// real Service frame registers), exit, and the daemon program itself.

#include "morv/daemon/server/process_control.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon_test_support.hpp"
#include "morv/async/timeout.hpp"
#include "morv/daemon/server/service_groups.hpp"
#include "morv/util/lockfile.hpp"
#include "support/log_capture.hpp"

namespace morv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using async::Task;
using morv::testing::LogCapture;
using morv::testing::read_file;
using morv::testing::TempDir;

// Runs one coroutine to its end on a loop of its own, then returns its result or rethrows what it
// threw, so plain tests can call coroutines. The loop ends when no work is left on it, which
// includes whatever else the task started there.
template <class T>
T run_task(Task<T> task) {
  boost::asio::io_context io{1};
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  // Reached only without an error, and then the handler has filled the optional.
  return std::move(*result);
}

// A missing file gives an empty list just like an empty one, so callers can poll for a file that
// has yet to appear.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ProcessControl, NamesAndPaths) {
  const fs::path root = "/r";
  // Spaces and slashes turn into dashes, so that a name or a whole command line stays a single
  // file name directly under run.
  EXPECT_EQ(service_launch_lock_path(root, "a b/c"), fs::path("/r/run/a-b-c"));
  EXPECT_EQ(service_launch_lock_path(root, "daemon"), fs::path("/r/run/daemon"));
  // The space becomes one dash in front of the two of the flag, hence three in a row.
  EXPECT_EQ(pid_path_for_service(root, "morv_full_node --testing=true"),
            fs::path("/r/run/morv_full_node---testing=true.pid"));
  // The id follows the name with nothing in between.
  EXPECT_EQ(pid_path_for_service(root, "morv_plotter", "1234"), fs::path("/r/run/morv_plotter1234.pid"));
  EXPECT_EQ(killed_pid_path("/r/run/morv_wallet.pid"), fs::path("/r/run/morv_wallet.pid-killed"));
  EXPECT_EQ(plotter_log_path(root, "1234"), fs::path("/r/plotter/plotter_log_1234.txt"));

  // The program's name cannot be worked out from the service's by one rule: the full node gains
  // "svc_", the launcher merely loses its prefix, and "morv" stays as it is. That is why a table
  // is used, and a name outside it throws.
  EXPECT_EQ(executable_for_service("morv_full_node", "/bin/x"), fs::path("/bin/x/svc_full_node"));
  EXPECT_EQ(executable_for_service("morv_vdf_launcher", "/bin/x"), fs::path("/bin/x/vdf_launcher"));
  EXPECT_EQ(executable_for_service("morv", "/bin/x"), fs::path("/bin/x/morv"));
  EXPECT_THROW(executable_for_service("morv_nothing", "/bin/x"), std::invalid_argument);
  // Every member of a group has a program; "morv" is the only other row.
  std::set<std::string_view> rows;
  for (const auto& [service, program] : name_map()) rows.insert(service);
  for (const auto& group : services_for_group_table())
    for (auto s : group.services) EXPECT_TRUE(rows.contains(s)) << s;
  // An exact count, so a row added to or removed from the table has to be entered here too.
  EXPECT_EQ(rows.size(), 13u);
}

TEST(ServiceGroups, Lookup) {
  const auto groups = all_groups();
  ASSERT_EQ(groups.size(), 17u);
  EXPECT_EQ(groups.front(), "all");
  // Groups are expanded in the order given and repeats are kept: naming farmer-only twice yields
  // morv_farmer twice.
  EXPECT_EQ(services_for_groups({"farmer-only", "node", "farmer-only"}),
            (std::vector<std::string>{"morv_farmer", "morv_full_node", "morv_farmer"}));
  EXPECT_EQ(services_for_groups({"seeder"}), (std::vector<std::string>{"morv_crawler", "morv_seeder"}));
  // One unknown name fails the whole lookup, even next to a valid one.
  EXPECT_THROW(services_for_groups({"node", "nodes"}), std::invalid_argument);
  EXPECT_TRUE(validate_service("morv_full_node_simulator"));
  EXPECT_TRUE(validate_service("morv_data_layer_http"));
  // Having a program in the table is not enough: "morv" has one but belongs to no group, so it is
  // no valid service.
  EXPECT_FALSE(validate_service("morv"));
  EXPECT_FALSE(validate_service("wallet_ui"));
}

// What launch_and_stop finds after the stop. pid_text stays empty unless the pid file was moved to
// its killed name.
struct StopOutcome {
  bool stopped;
  std::string pid_text;
  bool killed_file;
  bool pid_file_left;
};

// The child is filed and stopped under `service` but launched as `command`. The two differ for a
// test run, whose pid file is named after the whole command and so is not the one the stop moves.
// The parameters are values because a coroutine may outlive the temporaries it was called with.
Task<StopOutcome> launch_and_stop(fs::path root, fs::path programs, std::string service, std::string command) {
  auto ex = co_await boost::asio::this_coro::executor;
  ServiceProcesses services;
  LaunchedProcess launched = launch_service(ex, root, command, programs);
  // The stop works from this map; for a name that is not in it, kill_service just returns false.
  services[service].push_back(launched.process);
  // The child writes `ready` once its handlers are in place.
  const fs::path ready = root / "ready";
  // Waits up to 1000 times 10 ms, ten seconds in all. A stop sent earlier could reach the child
  // before its handlers are set, and TERM would then end even the one meant to ignore it.
  for (int i = 0; i < 1000 && !fs::exists(ready); ++i) {
    const auto pause = std::chrono::milliseconds(10);
    co_await async::sleep(pause);
  }
  // The grace of one second lies above the 0.3 seconds that one case needs to end and far below
  // the sleep of 30, so the late child ends by itself and the stubborn one has to be killed.
  const bool stopped = co_await kill_service(root, &services, service, std::chrono::seconds(1));
  StopOutcome o{stopped, "", false, false};
  o.killed_file = fs::exists(killed_pid_path(pid_path_for_service(root, service)));
  if (o.killed_file) o.pid_text = read_file(killed_pid_path(pid_path_for_service(root, service)));
  o.pid_file_left = fs::exists(launched.pid_path);
  // A completed stop also takes the service's entry out of the map.
  EXPECT_TRUE(services.empty());
  // The file holds the pid and a newline, and moving it keeps the content, so it is read from
  // wherever it is now.
  EXPECT_EQ(std::to_string(launched.process->pid()) + "\n",
            o.killed_file ? o.pid_text : read_file(launched.pid_path));
  co_return o;
}

// The stop sequence: termination, a kill after the grace, exit codes logged
// and the pid file moved; a test-run pid file stays.
TEST(ProcessControl, StopSequence) {
  struct Case {
    const char* name;
    std::string steps;
    std::string command;
    // The code expected from wait(): an exit status as it is, a death by signal as the negated
    // signal number, so -15 for SIGTERM and -9 for SIGKILL.
    int code;
    bool killed;
  };
  const std::vector<Case> cases = {
      {"ends on TERM", "sleep 30", "morv_wallet", -SIGTERM, false},
      {"ignores TERM", "ignore-term sleep 30", "morv_wallet", -SIGKILL, true},
      {"ends within the grace", "term-late 0.3 sleep 30", "morv_wallet", 0, false},
      {"test run", "sleep 30", "morv_wallet --testing=true", -SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ProgramDir programs;
    // Handlers first, then the ready mark, then the wait.
    const std::string steps = c.steps.substr(0, c.steps.find("sleep")) + "pid-to \"$MORV_ROOT/ready\" " +
                              c.steps.substr(c.steps.find("sleep"));
    // The steps were cut at "sleep" to fit the mark in: "ignore-term sleep 30" runs as
    // ignore-term, pid-to, sleep 30. With exec the child takes the place of the shell and keeps
    // its pid, so the signals reach the child itself.
    programs.script("svc_wallet", std::string("exec ") + MORV_TEST_CHILD + " " + steps);
    LogCapture logs(LogLevel::INFO);
    const StopOutcome o = run_task(launch_and_stop(root.path(), programs.path(), "morv_wallet", c.command));
    EXPECT_TRUE(o.stopped);
    const bool test_run = c.command != "morv_wallet";
    EXPECT_EQ(o.killed_file, !test_run);
    EXPECT_EQ(o.pid_file_left, test_run);
    // The messages use the name the service is filed under, so a test run logs the same text as a
    // normal one.
    std::vector<std::string> wanted = {"sending term signal to morv_wallet"};
    if (c.killed) wanted.push_back("sending kill signal to morv_wallet");
    wanted.push_back("process morv_wallet returned " + std::to_string(c.code));
    // Keeps just the messages of the stop, in their order, so a kill sent before the term or a
    // missing exit code fails the comparison.
    std::vector<std::string> seen;
    for (const auto& m : logs.messages())
      if (m.starts_with("sending") || m.starts_with("process ")) seen.push_back(m);
    EXPECT_EQ(seen, wanted);
  }
  // A name never started: false, and no file is touched.
  TempDir root;
  ServiceProcesses none;
  EXPECT_FALSE(run_task(kill_service(root.path(), &none, "morv_wallet", std::chrono::seconds(1))));
  EXPECT_FALSE(fs::exists(root.path() / "run"));
}

// A child holds none of our descriptors (here a daemon's listener and a
// lock) and gets MORV_ROOT; a plotter's output goes to its log, emptied
// first.
TEST(ProcessControl, ChildrenGetTheRootAndNoDescriptorOfOurs) {
  TestRoot root;
  ProgramDir programs;
  TempDir keys;
  RunningDaemon daemon(root, test_options(programs.path(), keys.path()));
  Lockfile lock = Lockfile::acquire(service_launch_lock_path(root.path(), "daemon"));
  // The argument list starts with "morv", so the test child is linked in under that name to be
  // launched in its place.
  fs::create_symlink(MORV_TEST_CHILD, programs.path() / "morv");
  const fs::path log = plotter_log_path(root.path(), "job1");
  fs::create_directories(log.parent_path());
  // The check of the first line below would find this text if the launch appended to the log.
  std::ofstream(log) << "an old log\n";
  // Captures nothing and takes the paths as values: a coroutine keeps its own copies of its
  // parameters, while captures last only as long as the lambda object.
  auto task = [](fs::path root, fs::path programs) -> Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::string> args = {"morv", "say", "made", "report"};
    LaunchedProcess p = launch_plotter(ex, root, "morv_plotter", args, "job1", programs);
    EXPECT_EQ(p.pid_path, pid_path_for_service(root, "morv_plotter", "job1"));
    // Waiting for the child's end means that its report is complete in the log before the test
    // reads it.
    co_return co_await p.process->wait();
  };
  EXPECT_EQ(run_task(task(root.path(), programs.path())), 0);
  const auto lines = lines_of(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "made");
  std::vector<std::string> fds;
  bool root_set = false;
  for (const auto& l : lines) {
    if (l.starts_with("fd ")) fds.push_back(l.substr(3));
    if (l == "env MORV_ROOT=" + root.path().string()) root_set = true;
  }
  // Just the three standard streams may be open in the child. The listener or the lock, had it
  // been inherited, would show up as a further number.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(root_set);
}

// ---- Services through the daemon ----

class ServiceControlTest : public ::testing::Test {
 protected:
  TestRoot root;
  ProgramDir programs;
  TempDir keys;
  // The test service notes its life in a file named after its section, "started" with any flags
  // and then "stopped".
  std::vector<std::string> events(const std::string& section) {
    return lines_of(root.path() / (section + ".events"));
  }
  // Waits until `service` answers a relayed "echo" (it has registered); the
  // client is registered as "test_ui". The echoed message, or null.
  static Json echo_from(WsTestClient& ui, const std::string& service) {
    Json echoed;
    eventually([&] {
      // Sent anew in each round, because a request that goes out before the service has registered
      // brings no echo. Any other message the client gets in between is passed over.
      ui.send_request("echo", object({{"x", 1}}), service, "test_ui");
      auto m = ui.next(500ms);
      if (m && m->at("command") == Json("echo")) echoed = *m;
      return !echoed.is_null();
    });
    return echoed;
  }
};

TEST_F(ServiceControlTest, StartRegisterRelayStop) {
  programs.service("svc_full_node", "full_node");
  RunningDaemon daemon(root, test_options(programs.path(), keys.path()));
  WsTestClient ui(root, daemon.port());
  ui.register_as("test_ui");
  auto running = [&](const char* name) {
    return ui.call("is_running", object({{"service", name}})).at("is_running").as_bool();
  };
  const Json started = ui.call("start_service", object({{"service", "morv_full_node"}}));
  // The error field is there on success too, as null.
  EXPECT_EQ(sorted(started), sorted(object({{"success", true}, {"service", "morv_full_node"}, {"error", nullptr}})));
  EXPECT_TRUE(running("morv_full_node"));
  EXPECT_TRUE(fs::exists(root.path() / "run" / "morv_full_node.pid"));

  // The service registers and answers a relayed route by name; the answer
  // comes back to the sender's registration.
  const Json echoed = echo_from(ui, "morv_full_node");
  ASSERT_FALSE(echoed.is_null());
  EXPECT_EQ(echoed.at("origin"), Json("morv_full_node"));
  EXPECT_EQ(echoed.at("data").at("x"), Json(1));
  EXPECT_EQ(echoed.at("data").at("success"), Json(true));

  // No second copy while it runs.
  EXPECT_EQ(ui.call("start_service", object({{"service", "morv_full_node"}})).at("success"), Json(true));
  const Json stopped = ui.call("stop_service", object({{"service", "morv_full_node"}}));
  EXPECT_EQ(sorted(stopped), sorted(object({{"success", true}, {"service_name", "morv_full_node"}})));
  // One start and one stop: a second copy would have added another "started", and a service that
  // was killed could not have written "stopped".
  EXPECT_EQ(events("full_node"), (std::vector<std::string>{"started", "stopped"}));
  EXPECT_TRUE(fs::exists(root.path() / "run" / "morv_full_node.pid-killed"));
  // Polled and not asked once, as the daemon may need a moment after its answer until the service
  // no longer counts as running.
  EXPECT_TRUE(eventually([&] { return !running("morv_full_node"); }));
}

TEST_F(ServiceControlTest, TestRunsOutsideServicesMissingProgramsAndChildrenThatEnd) {
  programs.service("svc_wallet", "wallet");
  // Notes its run and ends at once, without being asked to; the file lets the test count how often
  // it was started.
  programs.script("svc_timelord", "echo run >> \"$MORV_ROOT/timelord.runs\"\nexit 3");
  RunningDaemon daemon(root, test_options(programs.path(), keys.path()));
  WsTestClient ui(root, daemon.port());

  // A test run gets the flag and a pid file named after the whole command.
  Json wallet = object({{"service", "morv_wallet"}, {"testing", true}});
  EXPECT_EQ(ui.call("start_service", wallet).at("success"), Json(true));
  // Has to come before front() below, which must not be called on an empty list.
  ASSERT_TRUE(eventually([&] { return !events("wallet").empty(); }));
  EXPECT_EQ(events("wallet").front(), "started --testing=true");
  EXPECT_TRUE(fs::exists(root.path() / "run" / "morv_wallet---testing=true.pid"));
  EXPECT_EQ(ui.call("stop_service", object({{"service", "morv_wallet"}})).at("success"), Json(true));
  // The stop goes by the plain service name, so the file named after the whole command stays where
  // it is.
  EXPECT_TRUE(fs::exists(root.path() / "run" / "morv_wallet---testing=true.pid"));

  // A service that registered by itself is not started again, nor stopped.
  WsTestClient farmer(root, daemon.port());
  farmer.register_as("morv_farmer");
  // There is no program for the farmer in this directory, so an attempt to start it would have
  // failed; success shows that the registration was enough. The stop fails because the daemon has
  // no child of its own under that name.
  EXPECT_EQ(ui.call("start_service", object({{"service", "morv_farmer"}})).at("success"), Json(true));
  EXPECT_EQ(ui.call("stop_service", object({{"service", "morv_farmer"}})).at("success"), Json(false));

  // A program that is missing.
  EXPECT_EQ(sorted(ui.call("start_service", object({{"service", "morv_harvester"}}))),
            sorted(object({{"success", false}, {"service", "morv_harvester"}, {"error", "start failed"}})));

  // A child that ends by itself is reaped and counts as not running; the
  // next start runs it again.
  auto timelord = object({{"service", "morv_timelord"}});
  // Success says that the program was launched, not that it stays up: this one is already on its
  // way out.
  EXPECT_EQ(ui.call("start_service", timelord).at("success"), Json(true));
  EXPECT_TRUE(eventually([&] { return !ui.call("is_running", timelord).at("is_running").as_bool(); }));
  EXPECT_EQ(ui.call("start_service", timelord).at("success"), Json(true));
  EXPECT_TRUE(eventually([&] { return lines_of(root.path() / "timelord.runs").size() == 2; }));
}

TEST_F(ServiceControlTest, ExitStopsEveryServiceAndAnswersFirst) {
  programs.service("svc_full_node", "full_node");
  programs.child("svc_timelord", "ignore-term pid-to \"$MORV_ROOT/timelord.ready\" sleep 30");
  RunningDaemon daemon(root, test_options(programs.path(), keys.path()));
  WsTestClient ui(root, daemon.port());
  for (const char* s : {"morv_full_node", "morv_timelord"})
    ASSERT_EQ(ui.call("start_service", object({{"service", s}})).at("success"), Json(true));
  // Without this wait the term signal could arrive before the child ignores it, and the kill
  // message looked for below would never be logged.
  ASSERT_TRUE(eventually([&] { return fs::exists(root.path() / "timelord.ready"); }));
  ui.register_as("test_ui");
  // An echo proves that the service is up and serving, so its last event can be expected to be a
  // regular stop.
  ASSERT_FALSE(echo_from(ui, "morv_full_node").is_null());
  LogCapture logs(LogLevel::INFO);
  // The answer comes when the stops are over, which is why the events file can be read right after
  // it without polling.
  const Json answer = ui.call("exit");
  EXPECT_EQ(answer.at("success"), Json(true));
  // Collected in a set, so the order in which the services were stopped does not matter.
  std::set<std::string> stopped;
  for (const auto& n : answer.at("services_stopped").as_array()) stopped.insert(n.as_string());
  EXPECT_EQ(stopped, (std::set<std::string>{"morv_full_node", "morv_timelord"}));
  EXPECT_EQ(events("full_node").back(), "stopped");
  bool killed = false;
  for (const auto& m : logs.messages()) killed = killed || m == "sending kill signal to morv_timelord";
  EXPECT_TRUE(killed);
  daemon.close();
  EXPECT_TRUE(ui.ended());
}

// ---- The daemon program ----

// Runs children on a loop of its own thread.
class ChildRunner {
 public:
  // The work guard keeps run() from returning while there is nothing to do. Members are built in
  // the order they are declared, whatever this list says, so thread_ has to stay last: its loop
  // needs io_ and the guard to be there already.
  ChildRunner() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ChildRunner() {
    // Letting go of the guard comes first, or the join would wait forever. The loop still finishes
    // what is pending, such as a wait for a child, before the thread ends.
    work_.reset();
    thread_.join();
  }
  // Spawns on the loop's thread and blocks until the child is made. The handler refers to the
  // locals of this call, which stay in place because the caller waits for the future. Calling it
  // from the loop's own thread would make that thread wait for itself.
  std::shared_ptr<async::ChildProcess> spawn(std::vector<std::string> argv, async::SpawnOptions o) {
    std::promise<std::shared_ptr<async::ChildProcess>> made;
    boost::asio::post(io_, [&] { made.set_value(async::ChildProcess::spawn(io_.get_executor(), argv, o)); });
    return made.get_future().get();
  }
  // Turns the awaitable end of a child into a blocking call that returns its exit code; like
  // spawn, it must not be called on the loop's thread.
  int wait(const std::shared_ptr<async::ChildProcess>& p) {
    std::promise<int> code;
    boost::asio::post(io_, [&] {
      boost::asio::co_spawn(io_, p->wait(), [&](std::exception_ptr, int c) { code.set_value(c); });
    });
    return code.get_future().get();
  }

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// The kernel lists ignored signals as a hexadecimal mask in which signal n is bit n - 1. SIGPIPE
// is 13, so a mask of 1000 has its bit, number 12, set. For a process that is gone there is no
// file to read, and the answer is false.
bool ignores_sigpipe(pid_t pid) {
  for (const auto& l : lines_of("/proc/" + std::to_string(pid) + "/status"))
    if (l.starts_with("SigIgn:")) return (std::stoull(l.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
  return false;
}

// The daemon program beside its services: one per root (a second ends with
// status 2, `morv run_daemon` with 0), children ignore SIGPIPE, and SIGTERM
// stops the children and ends with status 0.
TEST_F(ServiceControlTest, DaemonProgram) {
  // A hard link gives the program a real path in this directory, next to the services it is to
  // start; a symlink would resolve back to where it was built.
  fs::create_hard_link(MORV_DAEMON_PROGRAM, programs.path() / "daemon");
  programs.child("svc_timelord", "sleep 30");
  const std::uint16_t port = free_port();
  // Written before the first start, so that the daemon and the client below agree on the port.
  root.edit([port](YAML::Node& c) { c["daemon_port"] = port; });
  ChildRunner runner;
  // Starts a program on this test's root and keys, with its output in a file under the root.
  // Without argv it is the daemon linked above.
  auto start = [&](const std::string& out, std::vector<std::string> argv = {}) {
    async::SpawnOptions o;
    o.environment = async::environment_with("MORV_ROOT", root.path().string());
    o.environment->push_back("MORV_KEYS_ROOT=" + keys.path().string());
    o.output_file = root.path() / out;
    if (argv.empty()) argv.push_back((programs.path() / "daemon").string());
    return runner.spawn(argv, o);
  };
  auto first = start("first.out");
  // Waiting for this line gives the first daemon its head start; otherwise it would be left to
  // chance which of the two is refused.
  ASSERT_TRUE(eventually([&] { return read_file(root.path() / "first.out").find("cert_path") != std::string::npos; }));
  const auto cert_line = lines_of(root.path() / "first.out");
  // An ASSERT, because the lines below index into the list.
  ASSERT_GE(cert_line.size(), 2u);
  EXPECT_EQ(cert_line[0], "");
  const Json cert = Json::parse(cert_line[1]);
  EXPECT_EQ(cert.at("message"), Json("cert_path"));
  EXPECT_EQ(cert.at("success"), Json(true));

  auto second = start("second.out");
  EXPECT_EQ(runner.wait(second), 2);
  EXPECT_NE(read_file(root.path() / "second.out").find("daemon: already launching\n"), std::string::npos);
  // The command line's way in ends with 0 all the same.
  auto command = start("command.out", {MORV_PROGRAM, "run_daemon", "--wait-for-unlock"});
  EXPECT_EQ(runner.wait(command), 0);
  EXPECT_NE(read_file(root.path() / "command.out").find("daemon: already launching\n"), std::string::npos);

  auto ui = connect_when_up(root, port);
  ASSERT_TRUE(ui);
  ASSERT_EQ(ui->call("start_service", object({{"service", "morv_timelord"}})).at("success"), Json(true));
  // The service is the daemon's child and not ours, so its pid is taken from the pid file; stoi
  // stops at the newline.
  const pid_t child = std::stoi(read_file(root.path() / "run" / "morv_timelord.pid"));
  EXPECT_TRUE(ignores_sigpipe(child));
  first->terminate();
  EXPECT_EQ(runner.wait(first), 0);
  // Signal 0 delivers nothing and only asks whether the process exists. Failure here means that it
  // has ended and was reaped as well, since a zombie would still be found.
  EXPECT_EQ(::kill(child, 0), -1) << "the service outlived the daemon";
  EXPECT_TRUE(fs::exists(root.path() / "run" / "morv_timelord.pid-killed"));
}

}  // namespace
}  // namespace morv::daemon
