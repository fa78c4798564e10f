/*
 * Checks how a harvester's plot directories and settings are kept in the config file of a root
 * directory, how plot files are found in those directories, and which plot sizes are accepted. A
 * test that needs a root starts from a fresh TestRoot, changes its config through the functions
 * under test, and reads it back through them. Where a state is needed that those functions would
 * not write themselves, the test edits the YAML by hand under a LockedConfig and saves it.
 * Refusals are compared by their full message through error_of, which gives an empty string when
 * nothing was thrown.
 */
#include "morv/plotting/harvester_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "morv/plotting/plot_files.hpp"
#include "morv/util/config.hpp"
#include "morv/util/errors.hpp"
#include "plotting_fixture.hpp"
#include "support/log_capture.hpp"

namespace morv::plotting {
namespace {

namespace fs = std::filesystem;
using morv::testing::LogCapture;
using testing::error_of;
using testing::TestRoot;

TEST(HarvesterConfig, AddingDirectoriesStoresThemResolvedOnce) {
  TestRoot t;
  const fs::path dir = t.path("plots");
  fs::create_directories(dir / "sub");
  std::ofstream(t.path("file.plot")) << "x";
  // The link resolves to the same directory as "plots", so adding it later must count as a repeat
  // and not as a second directory.
  fs::create_directory_symlink(dir, t.path("link"));
  const std::string resolved = resolve_plot_directory(dir).string();

  // The trailing slash makes the given text differ from the stored one, which shows that the
  // resolved form is saved and not the argument.
  const YAML::Node saved = add_plot_directory(t.root(), dir.string() + "/");
  EXPECT_EQ(saved["harvester"]["plot_directories"].as<std::vector<std::string>>(), std::vector{resolved});
  EXPECT_EQ(get_plot_directories(t.root()), std::vector{resolved});

  // The last two cases name the directory already added, once through "sub/.." and once through
  // the link. Both messages quote the resolved path, so the comparison is made after resolving and
  // not on the text given.
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {t.path("file.plot").string(), "Path is not a directory: " + t.path("file.plot").string()},
      {t.path("absent").string(), "Path doesn't exist: " + t.path("absent").string()},
      {(dir / "sub" / "..").string(), "Path already added: " + resolved},
      {t.path("link").string(), "Path already added: " + resolved},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of([&] { add_plot_directory(t.root(), c.path); }), c.error) << c.path;
  // None of the four refused calls may have altered the stored list.
  EXPECT_EQ(get_plot_directories(t.root()), std::vector{resolved});
}

TEST(HarvesterConfig, RemovingTakesTheResolvedFormAndRewritesTheRest) {
  TestRoot t;
  fs::create_directories(t.path("a"));
  fs::create_directories(t.path("b"));
  {
    // The list is written by hand because add_plot_directory would resolve the second entry,
    // "b/../b/", and leave nothing to rewrite. The braces end the LockedConfig before
    // remove_plot_directory works on the same config.
    LockedConfig locked = lock_and_load_config(t.root(), kConfigFileName);
    locked.config["harvester"]["plot_directories"] =
        std::vector<std::string>{resolve_plot_directory(t.path("a")).string(), t.path("b").string() + "/../b/"};
    save_config(t.root(), kConfigFileName, locked.config);
  }
  remove_plot_directory(t.root(), t.path("a").string() + "/./");
  // Removing "a" also turned the remaining entry from "b/../b/" into its resolved form.
  EXPECT_EQ(get_plot_directories(t.root()), std::vector{resolve_plot_directory(t.path("b")).string()});
  remove_plot_directory(t.root(), t.path("unknown").string());  // no error
  remove_plot_directory(t.root(), t.path("b").string());
  EXPECT_TRUE(get_plot_directories(t.root()).empty());
}

TEST(HarvesterConfig, PlotFilesAreFoundFlatOrBelow) {
  TestRoot t;
  const fs::path dir = t.plot_dir("plots");
  // Without recursion just "a.plot" qualifies: "._b.plot" is passed over in spite of its ending,
  // "c.txt" has another ending, and the last two lie in subdirectories.
  for (const char* name : {"a.plot", "._b.plot", "c.txt", "sub/d.plot", "sub/deeper/e.plot"}) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << "x";
  }
  fs::create_directories(dir / "f.plot");  // a directory is no plot
  EXPECT_EQ(get_plot_filenames(t.root()), (std::map<fs::path, std::vector<fs::path>>{{dir, {dir / "a.plot"}}}));
  update_harvester_config(t.root(), {.recursive_plot_scan = true});
  // Files from deeper levels are listed under the configured directory, not under their own
  // parent, and the comparison fixes their order too.
  EXPECT_EQ(get_plot_filenames(t.root()),
            (std::map<fs::path, std::vector<fs::path>>{
                {dir, {dir / "a.plot", dir / "sub" / "d.plot", dir / "sub" / "deeper" / "e.plot"}}}));
}

TEST(HarvesterConfig, UnusableDirectoriesGiveNoFilesAndAWarning) {
  TestRoot t;
  std::ofstream(t.path("file")) << "x";
  const struct {
    fs::path directory;
    // Only the start of each warning is compared, as the rest may hold the system's own error
    // text. The name of 300 characters is longer than common file systems allow, so the existence
    // check itself fails instead of answering that nothing is there.
    std::string warning_start;
  } cases[] = {
      {t.path("absent"), "Directory: " + t.path("absent").string() + " does not exist."},
      {t.path("file"), "Error reading directory " + t.path("file").string() + " "},
      {t.path(std::string(300, 'n')), "Error checking if directory " + t.path(std::string(300, 'n')).string() +
                                          " exists: "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // Both kinds of scan must give one warning each, hence the two messages expected below.
    for (bool recursive : {false, true}) EXPECT_TRUE(get_filenames(c.directory, recursive).empty());
    ASSERT_EQ(log.messages().size(), 2u) << c.directory;
    EXPECT_EQ(log.messages()[0].rfind(c.warning_start, 0), 0u) << log.messages()[0];
  }
}

TEST(HarvesterConfig, SettingsReadAndWrittenUnderTheLock) {
  TestRoot t;
  const HarvesterConfig initial = get_harvester_config(t.root());
  EXPECT_EQ(initial.parallel_decompressers_count, 5);
  EXPECT_EQ(initial.recursive_plot_scan, false);
  EXPECT_EQ(initial.plots_refresh_parameter, PlotsRefreshParameter{});

  PlotsRefreshParameter refresh;
  refresh.interval_seconds = uint32(7);
  refresh.batch_size = uint32(3);
  // Fields left out of the update must keep their stored values, which the comparison of
  // enforce_gpu_index with the initial config checks.
  update_harvester_config(t.root(), {.use_gpu_harvesting = true, .gpu_index = 2, .plots_refresh_parameter = refresh});
  const HarvesterConfig changed = get_harvester_config(t.root());
  EXPECT_EQ(changed.use_gpu_harvesting, true);
  EXPECT_EQ(changed.gpu_index, 2);
  EXPECT_EQ(changed.enforce_gpu_index, initial.enforce_gpu_index);
  EXPECT_EQ(changed.plots_refresh_parameter, refresh);

  // Missing keys read as absent, a missing refresh parameter as the default.
  {
    LockedConfig locked = lock_and_load_config(t.root(), kConfigFileName);
    locked.config["harvester"].remove("gpu_index");
    locked.config["harvester"].remove("plots_refresh_parameter");
    // A key that is present but null has to read the same as one that was removed.
    locked.config["harvester"]["recursive_plot_scan"] = YAML::Node();
    save_config(t.root(), kConfigFileName, locked.config);
  }
  const HarvesterConfig sparse = get_harvester_config(t.root());
  EXPECT_FALSE(sparse.gpu_index);
  EXPECT_FALSE(sparse.recursive_plot_scan);
  EXPECT_EQ(sparse.plots_refresh_parameter, PlotsRefreshParameter{});
}

TEST(HarvesterConfig, PlotSizeLimits) {
  TestRoot t;
  const std::string too_small =
      "k=32 is the minimum size for farming.\nIf you are testing and you want to use smaller size please add the "
      "--override-k flag.";
  const std::string below_25 = "Error: The minimum k size allowed from the cli is k=25.";
  const struct {
    int k;
    bool override_k;
    std::string error;
  } cases[] = {{32, false, ""}, {31, false, too_small}, {31, true, ""}, {25, true, ""}, {24, true, below_25}};
  // The override lifts the limit of 32 but not the one of 25: 31 fails without it and passes with
  // it, while 24 fails even with it.
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { validate_plot_size(t.root(), c.k, c.override_k); }), c.error) << c.k << c.override_k;
}

}  // namespace
}  // namespace morv::plotting
