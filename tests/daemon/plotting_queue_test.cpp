// The plotting queue: argument lists and finishing lines per plotter, and
// jobs run by the daemon with a stand-in `morv` program: serial and parallel
// queues, stopping waiting and running jobs, plotters that fail, pushes and
// the final directory.

#include "morv/daemon/server/plotting_queue.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon_test_support.hpp"
#include "morv/util/errors.hpp"
#include "support/log_capture.hpp"

namespace morv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using morv::testing::LogCapture;
using morv::testing::TempDir;
using Args = std::vector<std::string>;

// The base request for morvpos. It names no plotter, and the argument list for morvpos is built
// all the same. The three false flags are there to show that they add nothing to the list.
Json morvpos_request() {
  return object({{"service", "morv_plotter"},
                 {"k", 32},
                 {"t", "/tmp1"},
                 {"t2", "/tmp2"},
                 {"d", "/final"},
                 {"r", 2},
                 {"b", 3389},
                 {"u", 128},
                 {"e", false},
                 {"x", false},
                 {"overrideK", false}});
}

// Takes the request by value, so the base request of the caller stays as it was. A key that is
// already there gets the new value, others are added.
Json with(Json request, std::initializer_list<JsonMember> more) {
  for (const auto& m : more) request.as_object().set(m.key, m.value);
  return request;
}

TEST(PlottingArguments, PerPlotter) {
  // The part that all three plotters share, right after the program words. It asks for one plot
  // per run, since a request for several plots is split into as many jobs.
  const Args common = {"-n", "1", "-d", "/final", "-r", "2"};
  auto join = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Here the values are glued to their options, as in "-k32", and "-K1" appears although the
  // request has no K. Index 0 keeps the two directories as given and index 1 swaps them; when both
  // are the same, the swap changes nothing.
  Json brontix = object({{"plotter", "brontix"}, {"k", 32},     {"t", "/t"}, {"t2", "/t2"},
                         {"d", "/final"},        {"r", 2},      {"u", 256},  {"v", 128},
                         {"G", true}});
  // The rows add plot_type, which becomes the word after the plotter's name. Options that a type
  // has no use for are dropped: the ramplot row gives t and compress, and neither shows up in its
  // list.
  Json stravo = object({{"plotter", "stravo"}, {"d", "/final"}, {"r", 2}, {"t", "/t"}});
  struct Case {
    const char* name;
    Json request;
    int index;
    Args expected;
  };
  // Empty and zero values count as not given: in the diskplot row t2 "" and f1_threads 0 add
  // nothing, while p3_threads 4 gives "--p3-threads 4". A false flag is left out too.
  const std::vector<Case> cases = {
      {"morvpos", morvpos_request(), 0,
       join(join({"morv", "plotters", "morvpos"}, common),
            {"-k", "32", "-t", "/tmp1", "-2", "/tmp2", "-b", "3389", "-u", "128"})},
      {"morvpos options",
       with(morvpos_request(),
            {{"a", 7}, {"e", true}, {"x", true}, {"overrideK", true}, {"f", "fk"}, {"c", "xch1"}}),
       0,
       join(join({"morv", "plotters", "morvpos"}, common),
            {"-f", "fk", "-c", "xch1", "-k", "32", "-t", "/tmp1", "-2", "/tmp2", "-b", "3389", "-u", "128", "-a",
             "7", "-e", "-x", "--override-k"})},
      {"brontix even", brontix, 0,
       join(join({"morv", "plotters", "brontix"}, common), {"-k32", "-u256", "-v128", "-K1", "-t/t", "-2/t2"})},
      {"brontix odd swaps", brontix, 1,
       join(join({"morv", "plotters", "brontix"}, common), {"-k32", "-u256", "-v128", "-K1", "-t/t2", "-2/t"})},
      {"brontix odd, one directory", with(brontix, {{"t2", "/t"}, {"K", 2}}), 1,
       join(join({"morv", "plotters", "brontix"}, common), {"-k32", "-u256", "-v128", "-K2", "-t/t", "-2/t"})},
      {"stravo ramplot", with(stravo, {{"plot_type", "ramplot"}, {"w", true}, {"compress", "x7"}}), 0,
       join(join({"morv", "plotters", "stravo", "ramplot"}, common), {"--warmstart"})},
      {"stravo cudaplot",
       with(stravo, {{"plot_type", "cudaplot"}, {"m", true}, {"compress", 7}, {"device", "1"},
                     {"no_direct_downloads", true}}),
       0,
       join(join({"morv", "plotters", "stravo", "cudaplot"}, common),
            {"--nonuma", "--compress", "7", "--device", "1", "--no-direct-downloads"})},
      {"stravo diskplot",
       with(stravo, {{"plot_type", "diskplot"}, {"t2", ""}, {"cache", "64G"}, {"f1_threads", 0},
                     {"p3_threads", 4}, {"alternate", true}, {"no_t2_direct", false}}),
       0,
       join(join({"morv", "plotters", "stravo", "diskplot"}, common),
            {"-t", "/t", "--cache", "64G", "--p3-threads", "4", "--alternate"})},
  };
  for (const auto& c : cases) EXPECT_EQ(build_plotting_command_args(c.request, c.index), c.expected) << c.name;

  // An unknown plot type or plotter is an invalid_argument, whereas a field missing from the
  // request is a ValueError.
  EXPECT_THROW(build_plotting_command_args(with(stravo, {{"plot_type", "gpuplot"}}), 0), std::invalid_argument);
  EXPECT_THROW(build_plotting_command_args(with(morvpos_request(), {{"plotter", "other"}}), 0),
               std::invalid_argument);
  Json no_b = morvpos_request();
  no_b.as_object().erase("b");
  EXPECT_THROW(build_plotting_command_args(no_b, 0), ValueError);
}

// The line that ends a job depends on the plotter and, for brontix, on the directories as well:
// when t and d are the same it is the total time, otherwise the rename or the finished copy. A
// line that ends one plotter's job means nothing for another, as "Finished plotting" shows for
// stravo and morvpos.
TEST(PlottingArguments, FinishingLines) {
  struct Case {
    const char* plotter;
    const char* t;
    const char* d;
    const char* line;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"morvpos", "/t", "/d", "Renamed final file from x to y", true},
      {"morvpos", "/t", "/d", "Finished plotting in 3 s", false},
      {"stravo", "/t", "/d", "Finished plotting in 3 s", true},
      {"brontix", "/same", "/same", "Total plot creation time was 3 s", true},
      {"brontix", "/same", "/same", "Renamed final plot", false},
      {"brontix", "/t", "/d", "Renamed final plot to /d/x", true},
      {"brontix", "/t", "/d", "Copy to /d finished, took 3 s", true},
      {"brontix", "/t", "/d", "Total plot creation time was 3 s", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_finishing_line(c.plotter, c.t, c.d, c.line), c.finished) << c.plotter << ": " << c.line;
}

// ---- Jobs run by the daemon ----

// The stand-in `morv`: notes each run in ROOT/calls ("start <ns> <args>",
// and "end" just before its finishing line); "-k 99" runs until stopped,
// "-k 98" ends without finishing.
constexpr const char* kFakeMorv = R"(echo "start $(date +%s%N) $*" >> "$MORV_ROOT/calls"
echo "working on it"
case "$*" in
  *"-k 99 "*) exec sleep 30 ;;
  *"-k 98 "*) exit 1 ;;
esac
sleep 0.2
echo "end" >> "$MORV_ROOT/calls"
echo "Renamed final file"
)";

class PlottingTest : public ::testing::Test {
 protected:
  TestRoot root;
  ProgramDir programs;
  TempDir keys;
  TempDir final_dir;

  // The script has to be in place before a test starts its daemon and asks for jobs, so it is
  // written here; one test removes it again to see a start fail.
  PlottingTest() { programs.script("morv", kFakeMorv); }

  // Sets the temporary final directory first and the caller's members last, so a test can still
  // override any field.
  Json request(std::initializer_list<JsonMember> more) {
    Json r = with(morvpos_request(), {{"d", final_dir.path().string()}});
    return with(std::move(r), more);
  }
  // Reads the file anew on each call and gives an empty list while it does not exist, so it can be
  // polled.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(root.path() / "calls");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The whole queue as a user interface following plotting gets it.
  static JsonArray queue_of(WsTestClient& c) {
    // The answer to registering as the plotter service carries the queue of that moment, so each
    // call registers once more to get a fresh snapshot.
    const Json answer = c.call("register_service", object({{"service", "morv_plotter"}}));
    return answer.at("queue").as_array();
  }
  // The count is checked first, because an empty or half-filled queue would otherwise pass as
  // finished.
  static bool all_finished(WsTestClient& c, std::size_t count) {
    const JsonArray q = queue_of(c);
    if (q.size() != count) return false;
    for (const auto& j : q)
      if (j.at("state") != Json("FINISHED")) return false;
    return true;
  }
  std::vector<std::string> plot_directories() const {
    std::vector<std::string> out;
    const YAML::Node dirs = root.config()["harvester"]["plot_directories"];
    for (const auto& d : dirs) out.push_back(d.as<std::string>());
    return out;
  }
};

TEST_F(PlottingTest, SerialJobsRunOneAfterAnotherAndPushEveryChange) {
  RunningDaemon daemon(root, test_options(programs.path(), keys.path()));
  WsTestClient ui(root, daemon.port()), follower(root, daemon.port());
  // The follower registers before there is any job, so its queue is empty and the pushes it
  // collects begin with the very first change.
  const Json first = follower.call("register_service", object({{"service", "morv_plotter"}}));
  EXPECT_EQ(sorted(first), sorted(object({{"success", true}, {"service", "morv_plotter"}, {"queue", JsonArray{}}})));
  LogCapture logs;
  // Asking for three plots makes three jobs with an id each; the program is still started with "-n
  // 1" every time.
  const Json answer = ui.call("start_plotting", request({{"n", 3}}));
  ASSERT_EQ(answer.at("success"), Json(true));
  EXPECT_EQ(answer.at("service_name"), Json("morv_plotter"));
  const JsonArray ids = answer.at("ids").as_array();
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(eventually([&] { return all_finished(ui, 3); }, 20000ms));

  // One at a time, each with "-D" appended.
  std::vector<std::string> order;
  // Keeps the first word of each note. An "end" line has no space, so find gives npos and substr
  // takes the whole line. Strict alternation of the words proves that no two jobs overlapped: an
  // overlap would put two starts in a row.
  for (const auto& c : calls()) {
    order.push_back(c.substr(0, c.find(' ')));
    if (c.starts_with("start")) {
      EXPECT_TRUE(c.ends_with(" -D")) << c;
      EXPECT_NE(c.find(" plotters morvpos -n 1 -d "), std::string::npos) << c;
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"start", "end", "start", "end", "start", "end"}));

  // The whole queue with logs, the final directory added once.
  const JsonArray queue = queue_of(ui);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(queue[i].at("id"), ids[i]);
    EXPECT_EQ(queue[i].at("size"), Json(32));
    EXPECT_EQ(queue[i].at("error"), Json());
    EXPECT_EQ(queue[i].at("log_new"), Json("Renamed final file\n"));
    // The log has both lines the script prints, "working on it" and the finishing line, while
    // log_new has just the latest one. The start and end notes go to a file and not to the output.
    EXPECT_EQ(queue[i].at("log").as_array().size(), 2u);
  }
  EXPECT_EQ(plot_directories(), (std::vector<std::string>{fs::weakly_canonical(final_dir.path()).string()}));
  // Three jobs share one final directory: the first adds it and the other two find it there, hence
  // two messages.
  int already = 0;
  for (const auto& m : logs.messages()) already += m.starts_with("_post_process_plotting_job: Path already added");
  EXPECT_EQ(already, 2);

  // The follower saw every change: three new jobs, then each job running,
  // its lines and its end.
  std::vector<std::string> seen;
  // Drains the pushes until 300 ms go by without one. The jobs are all finished by now, so a pause
  // means that nothing more is coming.
  while (auto m = follower.next(300ms)) {
    EXPECT_EQ(m->at("command"), Json("state_changed"));
    EXPECT_EQ(m->at("origin"), Json("morv_plotter"));
    EXPECT_EQ(m->at("destination"), Json("wallet_ui"));
    // The changed job comes first in the pushed queue, and its full log is not sent along.
    const Json& job = m->at("data").at("queue").as_array().at(0);
    EXPECT_FALSE(job.find("log"));
    const std::string event = m->at("data").at("state").as_string();
    // A push for a new line still carries the job's state, so it is noted as "line"; otherwise it
    // would look like a second RUNNING.
    seen.push_back(event == "log_changed" ? "line" : job.at("state").as_string());
  }
  std::vector<std::string> expected = {"SUBMITTED", "SUBMITTED", "SUBMITTED"};
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {"RUNNING", "line", "line", "FINISHED"});
  EXPECT_EQ(seen, expected);
}

TEST_F(PlottingTest, ParallelJobsStartAfterTheirDelays) {
  RunningDaemon daemon(root, test_options(programs.path(), keys.path()));
  WsTestClient ui(root, daemon.port());
  ASSERT_EQ(ui.call("start_plotting", request({{"n", 3}, {"parallel", true}, {"delay", 1}})).at("success"),
            Json(true));
  const JsonArray queue = queue_of(ui);
  ASSERT_EQ(queue.size(), 3u);
  // The delay grows with the job's place in the request: 0, 1 and 2 for a given delay of 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue[i].at("delay"), Json(i));
  ASSERT_TRUE(eventually([&] { return all_finished(ui, 3); }, 20000ms));
  std::vector<long long> starts;
  // In "start <ns> <args>" the number begins at position 6 and ends at the next space, so its
  // length is that space's position less 6.
  for (const auto& c : calls())
    if (c.starts_with("start ")) starts.push_back(std::stoll(c.substr(6, c.find(' ', 6) - 6)));
  ASSERT_EQ(starts.size(), 3u);
  // A second apart, give or take the time a start takes.
  constexpr long long kHalfSecond = 500000000;
  // Jobs released together would lie far below this floor. There is no upper bound, as a busy
  // machine can stretch the gaps.
  EXPECT_GE(starts[1] - starts[0], kHalfSecond);
  EXPECT_GE(starts[2] - starts[1], kHalfSecond);
}

TEST_F(PlottingTest, StoppingWaitingAndRunningJobs) {
  RunningDaemon daemon(root, test_options(programs.path(), keys.path()));
  WsTestClient ui(root, daemon.port());
  // A job waiting out its delay goes before it starts.
  const Json waiting = ui.call("start_plotting", request({{"delay", 0.8}, {"queue", "slow"}}));
  const Json waiting_id = waiting.at("ids").as_array().at(0);
  // Sent right after the start was answered, well within the 0.8 seconds. The job is then gone
  // from the queue, not kept as finished.
  EXPECT_EQ(ui.call("stop_plotting", object({{"id", waiting_id}})).at("success"), Json(true));
  EXPECT_TRUE(queue_of(ui).empty());

  // A running job of another service name is killed, its own pid file
  // moved; the next serial job of its queue then starts exactly once.
  const Json running = ui.call("start_plotting", request({{"k", 99}, {"service", "my_plotter"}}));
  const std::string running_id = running.at("ids").as_array().at(0).as_string();
  // Names no queue, like the running job, so both share one and this job has to wait for the other
  // to end.
  const Json next = ui.call("start_plotting", request({}));
  // Waits for the script's own note, so that the stop below meets a program that is really
  // running.
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : calls())
      if (c.find(" -k 99 ") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(queue_of(ui).at(0).at("state"), Json("RUNNING"));
  EXPECT_EQ(queue_of(ui).at(1).at("state"), Json("SUBMITTED"));
  EXPECT_EQ(ui.call("stop_plotting", object({{"id", running_id}})).at("success"), Json(true));
  // The pid file's name is the service name from the request followed directly by the job id.
  EXPECT_TRUE(fs::exists(root.path() / "run" / ("my_plotter" + running_id + ".pid-killed")));
  // Just one job is expected: the killed one has left the queue, and the one behind it has run to
  // its end.
  ASSERT_TRUE(eventually([&] { return all_finished(ui, 1); }, 20000ms));
  EXPECT_EQ(queue_of(ui).at(0).at("id"), next.at("ids").as_array().at(0));
  int k32 = 0, k99 = 0;
  for (const auto& c : calls()) {
    k32 += c.find(" -k 32 ") != std::string::npos;
    k99 += c.find(" -k 99 ") != std::string::npos;
  }
  EXPECT_EQ(k99, 1);
  EXPECT_EQ(k32, 1);  // the waiting job never started; the next one once
  // The job was removed by the first stop, so its id is no longer found.
  EXPECT_EQ(ui.call("stop_plotting", object({{"id", running_id}})).at("success"), Json(false));
}

TEST_F(PlottingTest, PlottersThatFailAndJobsThatKeepTheirDirectory) {
  RunningDaemon daemon(root, test_options(programs.path(), keys.path()));
  WsTestClient ui(root, daemon.port());
  // Ends without its finishing line: the job ends with the failure and the
  // queue goes on; "x" keeps the final directory out.
  ui.call("start_plotting", request({{"k", 98}, {"x", true}}));
  ui.call("start_plotting", request({{"x", true}}));
  ASSERT_TRUE(eventually([&] { return all_finished(ui, 2); }, 20000ms));
  const JsonArray queue = queue_of(ui);
  // A failed job also ends as FINISHED; the error field is what tells it from a good one, where it
  // is null.
  EXPECT_EQ(queue.at(0).at("error"), Json("Plotter ended without finishing its plot (exit code 1)"));
  EXPECT_EQ(queue.at(1).at("error"), Json());
  EXPECT_TRUE(plot_directories().empty());

  // No program to start.
  fs::remove(programs.path() / "morv");
  // The request is still accepted and gets an id; the failed start shows up on the job alone.
  const Json id = ui.call("start_plotting", request({})).at("ids").as_array().at(0);
  ASSERT_TRUE(eventually([&] { return all_finished(ui, 3); }));
  EXPECT_EQ(queue_of(ui).at(2).at("error"), Json("Start plotting failed"));
  // Finished jobs stay until removed.
  EXPECT_EQ(ui.call("stop_plotting", object({{"id", id}})).at("success"), Json(true));
  // Stopping a finished job takes it out of the queue, leaving two of the three.
  EXPECT_EQ(queue_of(ui).size(), 2u);
}

}  // namespace
}  // namespace morv::daemon
