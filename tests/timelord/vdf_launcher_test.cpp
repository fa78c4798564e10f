// The launcher's keepers with a stand-in client script, and the programs
// svc_timelord and vdf_launcher run from a root's configuration with a stub
// full node in the test.
#include "morv/timelord/vdf_launcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "morv/async/spawn.hpp"
#include "morv/consensus/vdf_check.hpp"
#include "morv/protocols/timelord_protocol.hpp"
#include "morv/server/morv_server.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/config.hpp"
#include "rpc/test_certs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_collateral.hpp"
#include "timelord/stub_node.hpp"

namespace morv::timelord {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morv::testing::run_task;
using morv::testing::LogCapture;

// A path that can't be opened gives an empty string, not an error, so a test can poll a file that
// a child has yet to create.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
  return std::count(lines.begin(), lines.end(), text);
}

// Nothing in a test advances by itself: the io_context has no thread of its own, and coroutines
// and child exits are handled only while run_until or run_task drives it. The io member is
// declared first and so destroyed last, after the state and the task handle.
class LauncherTest : public ::testing::Test {
 protected:
  // A stand-in client: appends its arguments and PATH to a file, says
  // something on each stream and ends.
  fs::path script(const std::string& body) {
    const fs::path p = dir.path() / "vdf_client";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it gets its execute bits. A file still open for writing could not be executed on
    // Linux.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }

  // Runs at most one handler per pass and waits no more than 10 ms for it, so a condition that
  // depends on a file or a log is tested again even when the loop is idle. The limit is real time,
  // not the fixture's manual clock. The condition is tested before the deadline, and false means
  // that time ran out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that ran out of work stays stopped, and run_one_for would then return at
      // once without running later work.
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return true;
  }

  YAML::Node config(int count, const std::string& host = "127.0.0.1") {
    YAML::Node c;
    c["self_hostname"] = "127.0.0.1";
    c["vdf_launcher"]["port"] = 8000;
    c["vdf_launcher"]["process_count"] = count;
    // An empty host leaves the key out altogether, which is how a test reaches the fallback to
    // self_hostname.
    if (!host.empty()) c["vdf_launcher"]["host"] = host;
    return c;
  }

  // Only queues the launcher; the clients start once the loop is driven. The launcher gets the
  // fixture's manual clock, so a test decides when the first phase is over.
  void start(YAML::Node c, const fs::path& client) {
    launcher_task = async::spawn_logged(
        io.get_executor(), "test launcher",
        spawn_all_processes(state, c, LauncherOptions{.vdf_client = client, .output_dir = dir.path(), .clock = &clock}));
  }

  // The keepers are told to end first, and only then is the launcher's task awaited; in the other
  // order the wait would run into its limit, since the keepers restart their clients. A failed
  // assertion here leaves this function, not the calling test.
  void stop() {
    run_task(io, kill_processes(state));
    ASSERT_TRUE(run_until([&] { return launcher_task.done(); }));
  }

  boost::asio::io_context io{1};
  morv::testing::TempDir dir;
  async::ManualClock clock;
  std::shared_ptr<LauncherState> state = std::make_shared<LauncherState>();
  async::TaskHandle launcher_task;
};

TEST_F(LauncherTest, RestartsEachClientWithItsIndex) {
  const fs::path calls = dir.path() / "calls";
  const fs::path client = script("echo \"$1 $2 $3 $PATH\" >> " + calls.string());
  start(config(2, ""), client);  // no host: self_hostname
  ASSERT_TRUE(run_until([&] {
    const std::string text = read_text(calls);
    // Newlines are counted, so a half-written line does not count. Six lines from two clients mean
    // that at least one of them ran three times.
    return std::count(text.begin(), text.end(), '\n') >= 6;
  }));
  stop();
  std::istringstream lines(read_text(calls));
  // Whole lines are the keys, so host, port, index and PATH must be the same at each restart for
  // the map to end with two entries. Looking up an expected line that is missing would add a third
  // key and fail the size check too.
  std::map<std::string, int> seen;
  for (std::string line; std::getline(lines, line);) ++seen[line];
  const std::string path = dir.path().string();
  EXPECT_GE(seen["127.0.0.1 8000 0 " + path], 2);
  EXPECT_GE(seen["127.0.0.1 8000 1 " + path], 2);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(state->active_processes.empty());
  // The keepers leave no output files behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("vdf_client_")) << entry.path();
  }
}

TEST_F(LauncherTest, LogsStandardErrorOnlyAfterTheFirstPhase) {
  LogCapture log(LogLevel::INFO);
  const fs::path client = script("echo hello; echo oops >&2; exit 1");
  start(config(1), client);
  // The manual clock has not moved yet, so these two exits fall in the first phase: standard
  // output is logged, standard error is not.
  ASSERT_TRUE(run_until([&] { return count_lines(log.messages(), "Process number 0 ended.") >= 2; }));
  EXPECT_EQ(count_lines(log.messages(), "VDF client 0: oops"), 0u);
  EXPECT_GE(count_lines(log.messages(), "VDF client 0: hello"), 2u);
  // The first exit with standard error after 10 s ends the first phase
  // (unlogged); later ones are logged.
  clock.advance(11);
  // Counted after the clock has moved. One exit ends the phase silently and the next one logs its
  // "oops", hence at least two more ends than here.
  const std::size_t ended = count_lines(log.messages(), "Process number 0 ended.");
  ASSERT_TRUE(run_until([&] { return count_lines(log.messages(), "VDF client 0: oops") >= 1; }));
  EXPECT_GE(count_lines(log.messages(), "Process number 0 ended."), ended + 2);
  stop();
}

TEST_F(LauncherTest, NothingToStartOrNothingToRun) {
  LogCapture log(LogLevel::INFO);
  // The client path doesn't exist, yet the message about the count is the only one: with a count
  // of 0 no start is attempted.
  run_task(io, spawn_all_processes(state, config(0), LauncherOptions{.vdf_client = "/nonexistent"}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"process_count is 0: no VDF client is started"});
  // The test program has no vdf_client beside it.
  try {
    run_task(io, spawn_all_processes(state, config(1), LauncherOptions{.output_dir = dir.path()}));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "can't find vdf_client binary");
  }
}

TEST_F(LauncherTest, FailedStartsAreRetriedWithAPause) {
  LogCapture log(LogLevel::WARNING);
  start(config(1), dir.path() / "missing_client");
  // The condition is never true, so this just drives the loop for 2.5 s of real time. The tries at
  // 0 and 1 s fall inside it and the one at 3 s does not; the bound of three messages leaves some
  // slack.
  run_until([] { return false; }, 2500ms);
  // Tried at 0, 1 and 3 s: no busy loop.
  EXPECT_GE(log.messages().size(), 2u);
  EXPECT_LE(log.messages().size(), 3u);
  for (const std::string& m : log.messages()) EXPECT_TRUE(m.starts_with("Exception while spawning process 0: ")) << m;
  stop();
}

// ---- The programs ----

TEST_F(LauncherTest, ProgramsRunFromARootsConfiguration) {
  // Data goes round through separate processes: the launcher starts VDF clients, these connect to
  // the timelord's VDF port, and the timelord sends its results to the stub full node that runs in
  // this test. The children learn all of it from the configuration under this root.
  const fs::path root = dir.path() / "root";
  create_default_morv_config(root);
  {
    std::ostringstream ignored;
    ssl::create_all_ssl(root, {}, ignored);
  }
  YAML::Node c = load_config(root, kConfigFileName);
  // The timelord's network runs on the test constants: 16-bit
  // discriminants and short sub-slots.
  YAML::Node overrides;
  overrides["DISCRIMINANT_SIZE_BITS"] = "16";
  overrides["SUB_SLOT_ITERS_STARTING"] = "1024";
  overrides["NUM_SPS_SUB_SLOT"] = "16";
  c["self_hostname"] = "127.0.0.1";
  c["daemon_port"] = morv::testing::find_available_listen_port("daemon");
  const std::uint16_t vdf_port = morv::testing::find_available_listen_port("vdf server");
  // A YAML node is a reference into its document, so what is set through t lands in c and is saved
  // with it.
  YAML::Node t = c["timelord"];
  t["selected_network"] = "testnet0";
  t["network_overrides"]["constants"]["testnet0"] = overrides;
  t["vdf_server"]["host"] = "127.0.0.1";
  t["vdf_server"]["port"] = vdf_port;
  t["vdf_clients"]["ip"] = std::vector<std::string>{"127.0.0.1"};
  t["rpc_port"] = morv::testing::find_available_listen_port("timelord rpc");
  t["logging"]["log_level"] = "INFO";
  c["vdf_launcher"]["host"] = "127.0.0.1";
  c["vdf_launcher"]["port"] = vdf_port;
  c["vdf_launcher"]["logging"]["log_level"] = "INFO";
  c["vdf_launcher"]["logging"]["log_filename"] = "log/launcher.log";

  auto stub_api = std::make_shared<test_stub::TimelordStubNodeApi>();
  // The stub has to be started before the configuration is saved, because its port is known only
  // then and must be written into full_node_peer. The programs are spawned after the save for the
  // same reason.
  auto stub = test_stub::start_stub_node(io, root, c, stub_api);
  t["full_node_peer"]["host"] = "127.0.0.1";
  t["full_node_peer"]["port"] = stub->port();
  save_config(root, kConfigFileName, c);

  async::SpawnOptions env;
  env.environment = async::environment_with("MORV_ROOT", root.string());
  auto timelord = async::ChildProcess::spawn(io.get_executor(), {MORV_SVC_TIMELORD}, env);
  auto launcher = async::ChildProcess::spawn(io.get_executor(), {MORV_VDF_LAUNCHER}, env);
  // The outcome is kept and asserted only after both children were terminated and waited for, so
  // that a timeout leaves no processes running and the logs can be printed.
  const bool produced = run_until([&] { return stub_api->ends_of_sub_slot.size() >= 1 && stub_api->signage_points.size() >= 3; },
                                  20s);
  timelord->terminate();
  launcher->terminate();
  const int launcher_code = run_task(io, launcher->wait());
  const int timelord_code = run_task(io, timelord->wait());
  stub->close_all();
  run_task(io, stub->await_closed());
  EXPECT_EQ(launcher_code, 0);
  EXPECT_EQ(timelord_code, 0);
  ASSERT_TRUE(produced) << read_text(root / "log" / "debug.log") << read_text(root / "log" / "launcher.log");
  const ClassgroupElement start = ClassgroupElement::get_default_element();
  const ConsensusConstants& k = test_constants();
  // The proofs are checked under the test constants, so the overrides written above must agree
  // with test_constants(). Each VDF checked here starts from the default element.
  for (const NewSignagePointVDF& sp : stub_api->signage_points) {
    EXPECT_TRUE(is_valid(sp.challenge_chain_sp_proof, k, start, sp.challenge_chain_sp_vdf));
    EXPECT_TRUE(is_valid(sp.reward_chain_sp_proof, k, start, sp.reward_chain_sp_vdf));
  }
  for (const EndOfSubSlotBundle& eos : stub_api->ends_of_sub_slot) {
    EXPECT_TRUE(is_valid(eos.proofs.challenge_chain_slot_proof, k, start,
                         eos.challenge_chain.challenge_chain_end_of_slot_vdf));
  }
  EXPECT_NE(read_text(root / "log" / "launcher.log").find("Launcher fully closed."), std::string::npos);
  EXPECT_NE(read_text(root / "log" / "debug.log").find("Started timelord, listening on port"), std::string::npos);
}

}  // namespace
}  // namespace morv::timelord
