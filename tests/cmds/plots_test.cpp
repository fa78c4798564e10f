// The `plots` group run as the real program on a root of its own: k=18
// plots made with the built-in plotter, checked, and the harvester's
// directory list edited.

#include <gtest/gtest.h>

#include "cmds/morv_runner.hpp"
#include "morv/plotting/harvester_config.hpp"
#include "morv/util/hex.hpp"
#include "support/test_block_tools.hpp"

namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;

// Drives the command line program as one long sequence and judges each step by exit status,
// printed text, the stored directory list and the number of plot files on disk. Each step builds
// on the state left by those before it: refused sizes leave the directories empty, then three
// plots are created, one with its directory kept out of the list. After that the list is added to,
// shown, used by the plot check and cut down again. Moving or dropping a step therefore changes
// the counts and lists that later steps expect.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads the list through the library from the root's own files, so a command that prints success
// without storing anything is still caught.
std::vector<std::string> plot_directories(const MorvRoot& r) { return plotting::get_plot_directories(r.root()); }

// Counts direct entries ending in `.plot`, so files with another extension do not add to the
// number. The directory must exist, since the iterator throws otherwise.
std::size_t plot_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().extension() == ".plot" ? 1 : 0;
  return n;
}

TEST(MorvPlots, CreateCheckAndTheDirectoryList) {
  MorvRoot r;
  r.init_with_free_ports();
  // Has to come before the first create: with the minimum at 18, `-k 18` is accepted while 17 is
  // still refused, and the refusal text names this number.
  r.edit_config([](YAML::Node& config) { config["min_mainnet_k_size"] = 18; });
  const fs::path final_dir = r.dir() / "plots";
  const fs::path other_dir = r.dir() / "more-plots";
  fs::create_directories(final_dir);
  fs::create_directories(other_dir);
  morv::testing::TestBlockTools& bt = morv::testing::shared_block_tools();
  const std::vector<std::string> keys{"-f", to_hex(bt->farmer_pk().to_bytes()), "-p", to_hex(bt->pool_pk().to_bytes())};
  // Puts the shared options before the caller's arguments and the keys after them. The temporary
  // directory is separate from both final directories, so nothing left there can disturb the plot
  // counts.
  const auto create = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"plots", "create", "-b", "256", "-t", (r.dir() / "tmp").string()};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), keys.begin(), keys.end());
    return r.morv(all);
  };

  // The size checks come first: nothing is made.
  const std::vector<std::tuple<std::vector<std::string>, std::string>> refused = {
      {{"-k", "17"},
       "k=18 is the minimum size for farming.\nIf you are testing and you want to use smaller size please add the "
       "--override-k flag.\n"},
      {{"-k", "24", "--override-k"}, "Error: The minimum k size allowed from the cli is k=25.\n"},
  };
  // Two separate limits: 17 falls below the configured 18, while 24 gets past that one through the
  // override and then meets the fixed floor of 25.
  for (const auto& [args, text] : refused) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-d", final_dir.string()});
    const MorvRun run = create(all);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with(text)) << run.out;
  }
  EXPECT_EQ(plot_files(final_dir), 0u);

  // Plot ids of plots known to give proofs for the first five challenges:
  // `check` finds them valid on every run (a fresh k=18 plot now and then
  // gives none for five).
  const std::string ids[] = {"28b44a7399fc924dabc620288dd7ea83226c782014c8f8d3160f18b8b4e55573",
                             "a5ef5b8e9f471fec89ed8b0be24374f123020781c2ff066bade20072e3ac9f0f",
                             "c1c28e69099c81998ec8c204db171d0e2d1f3a86c496b3fb682dbc63141073c7"};
  // With `-x` the plot is written but its directory stays out of the list, which is why the count
  // is one while the list is empty.
  const MorvRun excluded = create({"-k", "18", "-x", "-d", final_dir.string(), "-i", ids[0]});
  ASSERT_EQ(excluded.status, 0) << excluded.out << excluded.err;
  EXPECT_EQ(plot_files(final_dir), 1u);
  EXPECT_TRUE(plot_directories(r).empty());

  // Without `-x`, create also adds the final directory to the list, in canonical form.
  const MorvRun added = create({"-k", "18", "-d", other_dir.string(), "-i", ids[1]});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_EQ(plot_directories(r), std::vector<std::string>{fs::canonical(other_dir).string()});
  // A relative directory is stored absolute and shown as given.
  const std::string relative = fs::relative(final_dir, fs::current_path()).string();
  EXPECT_EQ(r.morv({"plots", "add", "-d", relative}).out, "Successfully added: " + relative + "\n");
  // New entries go to the end, so the directory added by create comes first.
  EXPECT_EQ(plot_directories(r),
            (std::vector<std::string>{fs::canonical(other_dir).string(), fs::canonical(final_dir).string()}));
  // A duplicate is found by its resolved path, and this message prints that path where the success
  // message repeats the argument.
  EXPECT_EQ(r.morv({"plots", "add", "-d", relative}).out,
            "Path already added: " + fs::canonical(final_dir).string() + "\n");
  // Creating into a directory already on the list still succeeds. This directory now holds two
  // plots and the other one holds one, which makes the three that the check finds below.
  const MorvRun again = create({"-k", "18", "-d", final_dir.string(), "-i", ids[2]});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(again.out.ends_with("Path already added: " + fs::canonical(final_dir).string() + "\n")) << again.out;
  EXPECT_EQ(plot_files(final_dir), 2u);

  const MorvRun shown = r.morv({"plots", "show"});
  EXPECT_EQ(shown.out, "Directories where plots are being searched for:\n"
                       "Note that subdirectories must be added manually\n"
                       "Add with 'morv plots add -d [dir]' and remove with 'morv plots remove -d [dir]' Scan and "
                       "check plots with 'morv plots check'\n\n" +
                           fs::canonical(other_dir).string() + "\n" + fs::canonical(final_dir).string() + "\n");

  // Zero challenges is accepted as a request to leave the plots unopened, so it ends with status
  // 0.
  const MorvRun no_challenges = r.morv({"plots", "check", "-n", "0"});
  EXPECT_EQ(no_challenges.status, 0) << no_challenges.err;
  EXPECT_TRUE(contains(no_challenges.out, "Not opening plot files")) << no_challenges.out;
  EXPECT_FALSE(contains(no_challenges.out, "Testing plot"));
  // Three is raised to five, the number of challenges the fixed plot ids were picked for.
  const MorvRun checked = r.morv({"plots", "check", "-n", "3"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(contains(checked.out, "3 challenges is too low, setting it to the minimum of 5")) << checked.out;
  EXPECT_TRUE(contains(checked.out, "Found 3 valid plots")) << checked.out;

  // Success prints nothing, so the stored list is what shows that the entry went away.
  EXPECT_EQ(r.morv({"plots", "remove", "-d", other_dir.string()}).out, "");
  EXPECT_EQ(plot_directories(r), std::vector<std::string>{fs::canonical(final_dir).string()});

  // Calls the program directly in order to name a root that was never created. This error goes to
  // the error stream, unlike the size refusals above.
  const MorvRun no_root = run_program(MORV_PROGRAM, {"--root-path", (r.dir() / "missing").string(), "--keys-root-path",
                                                     r.keys_root().string(), "plots", "show"});
  EXPECT_EQ(no_root.status, 1);
  EXPECT_EQ(no_root.err, "Error: Please initialize (or migrate) your config directory with 'morv init'\n");
}

}  // namespace
}  // namespace morv::cmds::testing
