// The plotting front end with stand-ins for the outside plotters: shell
// scripts written into a temporary VIRTUAL_ENV under the real executable
// names, answering the version, memory and CUDA queries, printing their
// arguments, a progress line and a standard-error line, and exiting as
// told; and morvpos making a real k=18 plot.
#include "morv/plotters/plotters.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "morv/plotting/harvester_config.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/config.hpp"
#include "plotting/plotting_fixture.hpp"
#include "support/test_plots.hpp"

namespace morv::plotters {
namespace {

namespace fs = std::filesystem;
using plotting::testing::TestRoot;

// Only the first argument is matched, so a query has to come first; any other command line falls
// through to the printing part. The required 4294967296 bytes exceed the total of 1024, which is
// what produces the memory warning. The spaces after "1.5 sec" are deliberate: a test expects them
// to be gone from the forwarded line.
constexpr const char* kStandIn = R"(#!/bin/sh
case "$1" in
  --version) echo "${STANDIN_VERSION:-1.2.3}"; exit 0 ;;
  --memory-json) echo '{"total": 1024, "required": 4294967296}'; exit 0 ;;
  cudacheck) exit 0 ;;
esac
echo "PROGRAM $0"
for a in "$@"; do echo "ARG $a"; done
echo "[P1] Table 1 took 1.5 sec   "
echo "Finished F1 sort"
echo "a warning" >&2
exit ${STANDIN_EXIT:-0}
)";

// Keeps an environment variable set for the life of the object, so that a run started in that
// scope sees it. The destructor unsets the variable and does not bring back an earlier value, so
// two objects for the same name must not overlap. The name is kept as a bare pointer and must
// outlive the object, as the string literals used here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class PlottersTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the temporary root already exists. The same script
  // goes under each name, and the tests tell the programs apart by the path it prints.
  void SetUp() override {
    fs::create_directories(venv() / "bin");
    for (const char* name : {"morv_plot", "morv_plot_k34", "stravo"}) {
      const fs::path script = venv() / "bin" / name;
      // The stream is a temporary that closes at the end of the statement, so the script is
      // completely written before it is made executable and run.
      std::ofstream(script) << kStandIn;
      fs::permissions(script, fs::perms::owner_all);
    }
  }
  fs::path venv() const { return root.root() / "venv"; }

  struct Run {
    int status;
    std::string output;
    std::string program;            // the stand-in that ran
    std::vector<std::string> args;  // what it was given
  };
  Run run(std::vector<std::string> args) {
    std::ostringstream out;
    const int status = call_plotters(root.root(), args, out);
    Run r{status, out.str(), {}};
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ARG ")) r.args.push_back(line.substr(4));
      if (line.starts_with("PROGRAM ")) r.program = line.substr(8);
    }
    return r;
  }

  // Must be declared before virtual_env, whose initialiser calls venv() and so reads this member.
  TestRoot root;
  const ScopedEnv virtual_env{"VIRTUAL_ENV", venv().string()};
  const std::string farmer = to_hex(morv::testing::test_plots_farmer_pk().to_bytes());
  const std::string pool = to_hex(morv::testing::test_plots_pool_pk().to_bytes());
};

TEST_F(PlottersTest, RetiredCommandsAndHelp) {
  // The extra words after the retired command must not turn the notice into an error.
  const Run install = run({"install", "brontix", "-x"});
  EXPECT_EQ(install.status, 0);
  EXPECT_EQ(install.output,
            "[DEPRECATED] 'morv plotters install' is no longer available. Use install-plotter.sh/ps1 instead.\n");
  EXPECT_EQ(run({"stravo2"}).output,
            "[DEPRECATED] 'morv plotters stravo2' was integrated to 'morv plotters stravo'\n");
  EXPECT_FALSE(fs::exists(root.root() / "plotters"));  // nothing else was done

  // Has to follow the check above, because a run without a command creates the plotters directory
  // that the retired commands must not create.
  const Run help = run({});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Available options."), std::string::npos);
  EXPECT_NE(help.output.find("morvpos"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(root.root() / "plotters"));
}

// Compares whole argument lists in order, so the defaults filled in by the front end and their
// positions are fixed as well as the options given.
TEST_F(PlottersTest, ArgumentListsOfTheOutsidePlotters) {
  const std::string bin = (venv() / "bin").string() + "/";
  const std::vector<std::string> keys = {"-f", farmer, "-p", pool};
  // Appends the keys at the end of the command line, while the expected lists have them near the
  // front: the order comes from the front end, not from the user.
  const auto with_keys = [&](std::vector<std::string> args) {
    args.insert(args.end(), keys.begin(), keys.end());
    return args;
  };
  struct Case {
    const char* name;
    std::string version;  // of stravo
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  // For brontix, directories gain a missing final slash: "/tmp1" becomes "/tmp1/" and "/tmp2/" is
  // unchanged. Without -k the program is morv_plot; with -k 33 it is morv_plot_k34 and the size is
  // passed on. For stravo, 2.1.0 gets no --compress, while 3.0.1 gets --compress 1 unless another
  // level is given. The same letter can differ between plotters: -v takes a number for brontix but
  // means --verbose for stravo.
  const std::vector<Case> cases = {
      {"brontix k 32", "",
       with_keys({"brontix", "-t", "/tmp1", "-2", "/tmp2/", "-d", "/final"}),
       {bin + "morv_plot", "-f", farmer, "-p", pool, "-t", "/tmp1/", "-2", "/tmp2/", "-d", "/final/", "-n", "1", "-r",
        "4", "-u", "256", "-v", "256", "-K", "1"}},
      {"brontix k 33", "",
       with_keys({"brontix", "-k", "33", "-t", "/t", "-d", "/f", "-w", "-G", "-v", "128", "-n", "2"}),
       {bin + "morv_plot_k34", "-f", farmer, "-p", pool, "-t", "/t/", "-d", "/f/", "-n", "2", "-r", "4", "-u", "256",
        "-v", "128", "-w", "-G", "-K", "1", "-k", "33"}},
      {"stravo 2 ramplot", "2.1.0",
       with_keys({"stravo", "ramplot", "-d", "/f", "-r", "8", "-w", "-v"}),
       {bin + "stravo", "--threads", "8", "--count", "1", "--farmer-key", farmer, "--pool-key", pool, "--warm-start",
        "--verbose", "ramplot", "/f"}},
      {"stravo 3 ramplot", "3.0.1",
       with_keys({"stravo", "ramplot", "-d", "/f"}),
       {bin + "stravo", "--threads", "0", "--count", "1", "--farmer-key", farmer, "--pool-key", pool, "--compress",
        "1", "ramplot", "/f"}},
      {"stravo cudaplot", "3.0.1",
       with_keys({"stravo", "cudaplot", "-d", "/f", "--compress", "4"}),
       {bin + "stravo", "--threads", "0", "--count", "1", "--farmer-key", farmer, "--pool-key", pool, "--compress",
        "4", "cudaplot", "--device", "0", "/f"}},
      {"stravo diskplot", "3.0.1",
       with_keys({"stravo", "diskplot", "-t", "/t1", "-2", "/t2", "-d", "/f", "-u", "64", "--cache", "8G",
                  "--f1-threads", "2", "--alternate"}),
       {bin + "stravo", "--threads", "0", "--count", "1", "--farmer-key", farmer, "--pool-key", pool, "--compress",
        "1", "diskplot", "--buckets", "64", "--temp1", "/t1", "--temp2", "/t2", "--cache", "8G", "--f1-threads", "2",
        "--alternate", "/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so a case's version is unset before the next case sets its
    // own.
    const ScopedEnv version("STANDIN_VERSION", c.version.empty() ? "1.0.0" : c.version);
    const Run r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.program, c.expected.front());
    // The first expected entry is the program path, compared above; the rest are the arguments.
    EXPECT_EQ(r.args, std::vector<std::string>(c.expected.begin() + 1, c.expected.end())) << r.output;
  }

  // Refused before anything runs.
  const ScopedEnv version("STANDIN_VERSION", "1.9.0");
  const Run old = run(with_keys({"stravo", "ramplot", "-d", "/f"}));
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.output.find("Version 1.9.0 is detected.\nstravo < 2 is not supported any more.\n"), std::string::npos);
  // The version query prints no ARG line, so an empty list shows that the plotting command itself
  // was not started.
  EXPECT_TRUE(old.args.empty());
  EXPECT_EQ(run(with_keys({"stravo", "diskplot", "-d", "/f"})).status, 1);            // diskplot needs -t
  EXPECT_EQ(run(with_keys({"stravo", "ramplot", "-t", "/t", "-d", "/f"})).status, 1);  // ramplot has no -t
  // Done last because the brontix cases above need this script.
  fs::remove(venv() / "bin" / "morv_plot");
  const Run missing = run(with_keys({"brontix", "-t", "/t", "-d", "/f"}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("brontix plotter was not found."), std::string::npos);
}

TEST_F(PlottersTest, OutputProgressBetaLogAndFailure) {
  // The settings are saved before the run because the front end is given just the root path and
  // reads its configuration from there.
  YAML::Node config = load_config(root.root(), kConfigFileName);
  config["beta"]["enabled"] = true;
  config["beta"]["path"] = (root.root() / "beta").string();
  save_config(root.root(), kConfigFileName, config);
  const Run r = run({"brontix", "-t", "/t", "-d", "/f", "-f", farmer, "-p", pool});
  EXPECT_EQ(r.status, 0);
  // Checks two things at once: the trailing spaces are trimmed, and the progress line comes
  // directly after the line that caused it.
  EXPECT_NE(r.output.find("[P1] Table 1 took 1.5 sec\nProgress update: 0.01\n"), std::string::npos) << r.output;
  // A key of another plotter's table gives nothing here.
  EXPECT_NE(r.output.find("Finished F1 sort\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Finished F1 sort\nProgress"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("STDERR: a warning\n"), std::string::npos) << r.output;
  fs::path log;
  // Searches at any depth, so the test does not depend on how the log directory is laid out below
  // the configured path.
  for (const auto& entry : fs::recursive_directory_iterator(root.root() / "beta")) {
    if (entry.path().extension() == ".log") log = entry.path();
  }
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.filename().string().starts_with("brontix_"));
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(Json::parse(first).as_array().size(), r.args.size() + 1);

  // The plotter's exit status 3 appears in the message only; the front end itself returns 1.
  const ScopedEnv fail("STANDIN_EXIT", "3");
  const Run failed = run({"brontix", "-t", "/t", "-d", "/f", "-f", farmer, "-p", pool});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.output.find("brontix plotter failed with exit status 3"), std::string::npos);
}

TEST_F(PlottersTest, VersionsAndAvailablePlotters) {
  const ScopedEnv version("STANDIN_VERSION", "3.1.0");
  const Run v = run({"version"});
  EXPECT_NE(v.output.find("stravo: 3.1.0 (CUDA ready)\n"), std::string::npos) << v.output;
  EXPECT_NE(v.output.find("brontix: 3.1.0\n"), std::string::npos) << v.output;
  Json plotters = get_available_plotters(root.root());
  EXPECT_EQ(plotters.at("stravo").at("installed").as_bool(), true);
  EXPECT_EQ(plotters.at("stravo").at("stravo_memory_warning").as_string(),
            "stravo requires at least 4 GiB of RAM to operate");
  // The two plotters differ once removed: stravo disappears from the result, while brontix stays
  // with installed set to false, even though morv_plot_k34 is still there. The built-in morvpos
  // needs no script and is still reported as installed.
  fs::remove(venv() / "bin" / "stravo");
  fs::remove(venv() / "bin" / "morv_plot");
  plotters = get_available_plotters(root.root());
  EXPECT_EQ(plotters.find("stravo"), nullptr);
  EXPECT_EQ(plotters.at("brontix").at("installed").as_bool(), false);
  EXPECT_EQ(plotters.at("morvpos").at("installed").as_bool(), true);
}

TEST_F(PlottersTest, MorvposMakesAPlotAndAddsItsDirectory) {
  YAML::Node config = load_config(root.root(), kConfigFileName);
  // Lowers the smallest accepted size to 18 so that a plot quick enough for a test passes the size
  // check.
  config["min_mainnet_k_size"] = 18;
  save_config(root.root(), kConfigFileName, config);
  const fs::path final_dir = root.root() / "final";
  const Run made = run({"morvpos", "-k", "18", "-t", (root.root() / "tmp").string(), "-d", final_dir.string(), "-f",
                        farmer, "-p", pool, "-b", "100"});
  ASSERT_EQ(made.status, 0) << made.output;
  std::size_t plots = 0;
  for (const auto& entry : fs::directory_iterator(final_dir)) plots += entry.path().extension() == ".plot" ? 1 : 0;
  EXPECT_EQ(plots, 1u);
  // The run was given the final directory only through -d, so finding it here shows that the run
  // registered it.
  const auto dirs = plotting::get_plot_directories(root.root());
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), final_dir.string()), dirs.end());

  // Too small without the override.
  config["min_mainnet_k_size"] = 32;
  // Saves the copy loaded at the start of the test, which lacks anything the run has written
  // since; the directory check therefore comes first.
  save_config(root.root(), kConfigFileName, config);
  EXPECT_EQ(run({"morvpos", "-k", "18", "-t", "/t", "-d", "/f", "-f", farmer, "-p", pool}).status, 1);
}

}  // namespace
}  // namespace morv::plotters
