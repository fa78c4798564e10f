// `start`, `stop` and `rpc` through a daemon that `start` launches, and
// `completion`, run as the real program.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "cmds/morv_runner.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sqlite.hpp"
#include "seeder/dns_client.hpp"
#include "support/run_task.hpp"

namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Stops the daemon of a root that a test started, whatever the test did.
struct DaemonStopper {
  const MorvRoot& root;
  ~DaemonStopper() { root.morv({"stop", "-d", "all"}); }
};

// `morv args`, again every 0.1 s while it fails (a service just started may
// not answer yet), for at most 10 s; the last run.
MorvRun run_when_up(const MorvRoot& r, const std::vector<std::string>& args) {
  MorvRun run;
  for (int i = 0; i < 100; ++i) {
    run = r.morv(args);
    if (run.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return run;
}

TEST(MorvServices, StartRpcAndStopThroughTheDaemon) {
  MorvRoot r;
  r.init_with_free_ports();
  const MorvRun nothing = r.morv({"stop", "harvester"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_TRUE(contains(nothing.out, "Couldn't connect to morv daemon"));

  DaemonStopper stopper{r};
  const MorvRun started = r.morv({"start", "harvester"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_TRUE(contains(started.out, "Starting daemon"));
  EXPECT_TRUE(contains(started.out, "morv_harvester: started"));

  // The same request with or without a leading slash, from an argument or a file.
  const MorvRun plots = run_when_up(r, {"rpc", "harvester", "get_plots"});
  ASSERT_EQ(plots.status, 0) << plots.out << plots.err;
  EXPECT_TRUE(Json::parse(plots.out).at("success").as_bool());
  EXPECT_TRUE(contains(plots.out, "\n    \"plots\": []"));
  const fs::path request = r.dir() / "request.json";
  std::ofstream(request) << "{}";
  const MorvRun from_file = r.morv({"rpc", "harvester", "/get_plots", "-j", request.string()});
  EXPECT_EQ(from_file.status, 0);
  EXPECT_EQ(from_file.out, plots.out);

  const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
      {{"rpc", "harvester", "no_such_route"}, "Invalid endpoint for harvester: no_such_route"},
      {{"rpc", "harvester", "get_plots", "{}", "-j", request.string()},
       "Can only use one request source: REQUEST argument OR -j/--json-file option. See the help with -h"},
      {{"rpc", "harvester", "get_plots", "{not json"}, "Invalid REQUEST JSON: "},
      {{"rpc", "farmer", "get_reward_targets"}, "Request failed: "},
  };
  for (const auto& [args, text] : failures) {
    const MorvRun run = r.morv(args);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(contains(run.err, text)) << run.err;
  }
  const MorvRun status = r.morv({"rpc", "status"});
  EXPECT_TRUE(contains(status.out, "SERVICE      | STATUS   \n------------ | ---------\n"));
  EXPECT_TRUE(contains(status.out, "harvester    | ACTIVE   \n"));
  EXPECT_TRUE(contains(status.out, "farmer       | INACTIVE \n"));
  const MorvRun endpoints = r.morv({"rpc", "endpoints", "harvester"});
  EXPECT_TRUE(contains(endpoints.out, "\nget_plots\n")) << endpoints.out;

  const MorvRun again = r.morv({"start", "harvester"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(contains(again.out, "morv_harvester: Already running, use `-r` to restart"));
  EXPECT_FALSE(contains(again.out, "Starting daemon"));

  const MorvRun stopped = r.morv({"stop", "harvester"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "morv_harvester: Stopped\n");
  EXPECT_EQ(r.morv({"stop", "harvester"}).out, "morv_harvester: Not running\n");

  ASSERT_EQ(r.morv({"start", "harvester"}).status, 0);
  const MorvRun down = r.morv({"stop", "-d", "all"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  EXPECT_TRUE(contains(down.out, "morv_harvester: Stopped\n"));
  EXPECT_TRUE(contains(down.out, "Daemon stopped\n"));
  EXPECT_FALSE(fs::exists(r.dir() / "not-this-root"));
}

std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// The addresses of the seeder's answer to an A question for its domain;
// nothing when it does not answer within `attempts` tries.
std::vector<std::string> ask_seeder(std::uint16_t port, int attempts) {
  boost::asio::io_context io{1};
  for (int i = 0; i < attempts; ++i) {
    const auto reply = morv::testing::run_task(
        io, seeder::testing::ask_udp(port, seeder::testing::dns_query("seeder.example.com.", seeder::dns::A),
                                     std::chrono::milliseconds(200)));
    if (reply) return seeder::testing::addresses(*reply);
  }
  return {};
}

// The group "seeder": the crawler and the DNS seeder, started and stopped
// through the daemon. The seeder serves the crawler's good peers; the
// crawler's routes answer.
TEST(MorvServices, SeederGroupThroughTheDaemon) {
  MorvRoot r;
  r.init_with_free_ports();
  const std::uint16_t dns_port = free_udp_port();
  r.edit_config([dns_port](YAML::Node& config) {
    YAML::Node seeder = config["seeder"];
    seeder["port"] = free_port();
    seeder["rpc_port"] = free_port();
    seeder["dns_host"] = "127.0.0.1";
    seeder["dns_port"] = dns_port;
    // Nothing to crawl: the good peers below stay as they are.
    seeder["bootstrap_peers"] = YAML::Node(YAML::NodeType::Sequence);
  });
  {
    SqliteConnection db((r.root() / "crawler.db").string());
    db.execute_script("CREATE TABLE good_peers(ip text); INSERT INTO good_peers VALUES('1.2.3.4');");
  }

  DaemonStopper stopper{r};
  const MorvRun started = r.morv({"start", "seeder"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_TRUE(contains(started.out, "morv_crawler: started"));
  EXPECT_TRUE(contains(started.out, "morv_seeder: started"));
  EXPECT_EQ(ask_seeder(dns_port, 100), (std::vector<std::string>{"1.2.3.4"}));
  const MorvRun counts = run_when_up(r, {"rpc", "crawler", "get_peer_counts"});
  ASSERT_EQ(counts.status, 0) << counts.out << counts.err;
  EXPECT_TRUE(contains(counts.out, "\"total_last_5_days\": 0"));

  const MorvRun stopped = r.morv({"stop", "seeder"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "morv_crawler: Stopped\nmorv_seeder: Stopped\n");
  EXPECT_TRUE(ask_seeder(dns_port, 3).empty());
  EXPECT_EQ(r.morv({"rpc", "crawler", "get_peer_counts"}).status, 1);
}

TEST(MorvCompletion, ScriptsComeFromTheCommandTree) {
  MorvRoot r;
  const MorvRun bash = r.morv({}, "", {"_MORV_COMPLETE=bash_source"});
  EXPECT_EQ(bash.status, 0);
  EXPECT_TRUE(contains(bash.out, "complete -o default -F _morv_completion morv"));
  EXPECT_TRUE(contains(bash.out, "\"morv rpc\") words=\"endpoints status crawler"));
  EXPECT_FALSE(contains(bash.out, "run_daemon"));
  // `generate` asks the morv found on the search path.
  const std::string path = "PATH=" + fs::path(MORV_PROGRAM).parent_path().string() + ":/usr/bin:/bin";
  const MorvRun fish = r.morv({"completion", "generate", "-s", "fish"}, "", {path});
  EXPECT_EQ(fish.status, 0) << fish.err;
  EXPECT_TRUE(contains(fish.out, "complete -c morv -n 'test (__morv_path) = \"morv\"'"));
  const MorvRun no_shell = r.morv({"completion", "generate"}, "", {path, "SHELL=/bin/tcsh"});
  EXPECT_EQ(no_shell.status, 2);
  const MorvRun from_shell = r.morv({"completion", "generate"}, "", {path, "SHELL=/usr/bin/zsh"});
  EXPECT_EQ(from_shell.status, 0);
  EXPECT_TRUE(contains(from_shell.out, "bashcompinit"));
}

}  // namespace
}  // namespace morv::cmds::testing
