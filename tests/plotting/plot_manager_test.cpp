/*
 * Runs PlotManager over temporary directories and checks which plots it loads, what it reports
 * through its callback, and what it records about files it does not farm. The fixture gives each
 * manager a test clock and a prover factory that counts opens, so that tests can pass retry and
 * expiry times without waiting. Most tests call refresh_cycle on their own thread, change files,
 * keys or the clock, and run another cycle to see the difference. The restart test uses the
 * refresh thread instead. The counts of each callback are collected in events_, and the accessors
 * of the manager show the state left behind.
 */
#include "morv/plotting/plot_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <thread>

#include "fake_prover.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "plotting_fixture.hpp"
#include "support/log_capture.hpp"

namespace morv::plotting {

// What a test sees of one callback.
struct SeenEvent {
  PlotRefreshEvents event;
  // The zero defaults let an expected event name just its kind, so {started} stands for a start
  // with nothing to process.
  std::size_t loaded = 0, removed = 0, processed = 0, remaining = 0;
  bool operator==(const SeenEvent&) const = default;
};
// The operator stands beside SeenEvent, outside the unnamed namespace, so that GoogleTest finds it
// by argument-dependent lookup and prints readable events when a comparison fails.
std::ostream& operator<<(std::ostream& os, const SeenEvent& e) {
  return os << plot_refresh_event_name(e.event) << " loaded " << e.loaded << " removed " << e.removed << " processed "
            << e.processed << " remaining " << e.remaining;
}

namespace {

namespace fs = std::filesystem;
using morv::testing::LogCapture;
using testing::FakePlot;
using testing::TestRoot;
using Events = std::vector<SeenEvent>;
constexpr auto started = PlotRefreshEvents::started;
constexpr auto batch = PlotRefreshEvents::batch_processed;
constexpr auto done = PlotRefreshEvents::done;

// Gives a valid key that the test plots were not made for, a different one for each n. The seed
// has 32 bytes because key_gen takes no shorter one.
bls::G1Element other_key(std::uint8_t n) {
  return bls::AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, n)).get_g1();
}

class PlotManagerTest : public ::testing::Test {
 protected:
  // The manager knows the keys of the shared test plots from the start, so tests about unknown
  // keys replace them afterwards. It is given pointers to the fixture's clock and factory, and its
  // callback captures the fixture, so it must not outlive the test.
  std::unique_ptr<PlotManager> make(PlotsRefreshParameter parameter = {}, bool open_no_key_filenames = false) {
    auto manager = std::make_unique<PlotManager>(
        root_.root(),
        [this](PlotRefreshEvents event, const PlotRefreshResult& r) {
          // The callback can run on the refresh thread, so appending to events_ takes the mutex.
          const std::lock_guard guard(events_mutex_);
          events_.push_back({event, r.loaded.size(), r.removed.size(), r.processed, r.remaining});
        },
        std::nullopt, open_no_key_filenames, parameter,
        PlotManagerDependencies{.clock = &clock_, .prover_factory = &factory_});
    manager->set_public_keys({morv::testing::test_plots_farmer_pk()}, {morv::testing::test_plots_pool_pk()});
    return manager;
  }
  // Runs one cycle on the calling thread and returns the events of that cycle alone. It touches
  // events_ without the mutex, so no refresh thread may be running.
  Events cycle(PlotManager& manager) {
    events_.clear();
    manager.refresh_cycle();
    return events_;
  }
  // The shared test plots linked into `dir`, under their own names.
  std::vector<fs::path> link_test_plots(const fs::path& dir, std::size_t count = 5) {
    std::vector<fs::path> out;
    for (const fs::path& plot : morv::testing::test_plots().all()) {
      // The result is shorter than count if the shared set holds fewer plots.
      if (out.size() == count) break;
      out.push_back(testing::link_plot(plot, dir / plot.filename()));
    }
    return out;
  }
  static std::set<std::string> loaded_paths(PlotManager& manager) {
    // The lock is held while the paths are copied, so the caller can compare the copy after it is
    // released.
    const auto guard = manager.lock();
    std::set<std::string> out;
    for (const auto& [path, plot] : manager.plots()) out.insert(path);
    return out;
  }
  static std::set<std::string> texts(const std::vector<fs::path>& paths) {
    std::set<std::string> out;
    for (const fs::path& p : paths) out.insert(p.string());
    return out;
  }

  TestRoot root_;
  testing::TestClock clock_;
  // The count of opens runs across all managers a test makes, which is how the restart test
  // notices a plot being opened a second time.
  testing::FakeProverFactory factory_;
  std::mutex events_mutex_;
  Events events_;
};

TEST_F(PlotManagerTest, NoDirectoriesGiveAnEmptyCycle) {
  auto manager = make();
  // A cycle with nothing to do still reports its start and its end, without a batch between them.
  EXPECT_EQ(cycle(*manager), (Events{{started}, {done}}));
  EXPECT_FALSE(manager->initial_refresh());
  EXPECT_FALSE(manager->needs_refresh());
  manager->trigger_refresh();
  EXPECT_TRUE(manager->needs_refresh());
}

TEST_F(PlotManagerTest, ATriggerDuringACycleGetsACycleOfItsOwn) {
  auto manager = make();
  cycle(*manager);
  manager->set_refresh_callback([&](PlotRefreshEvents event, const PlotRefreshResult&) {
    // The trigger arrives at the very end of a running cycle. If the cycle cleared the request
    // when it finished, this one would be lost.
    if (event == PlotRefreshEvents::done) manager->trigger_refresh();
  });
  manager->refresh_cycle();
  EXPECT_TRUE(manager->needs_refresh());
  // Without a callback that triggers again, the next cycle uses up the pending request and leaves
  // none.
  manager->set_refresh_callback(nullptr);
  manager->refresh_cycle();
  EXPECT_FALSE(manager->needs_refresh());
}

TEST_F(PlotManagerTest, BatchesReportWhatRemains) {
  const auto paths = link_test_plots(root_.plot_dir("plots"), 3);
  PlotsRefreshParameter parameter;
  parameter.batch_size = uint32(2);
  auto manager = make(parameter);
  // Three files in batches of two give a batch of 2 with 1 remaining, then a batch of 1 with 0
  // remaining. The batch events carry their own counts, while the last event carries the sums.
  EXPECT_EQ(cycle(*manager), (Events{{started, 0, 0, 0, 3},
                                     {batch, 2, 0, 2, 1},
                                     {batch, 1, 0, 1, 0},
                                     {done, 3, 0, 3, 0}}));
  EXPECT_EQ(loaded_paths(*manager), texts(paths));
  {
    const auto guard = manager->lock();
    for (const auto& [path, plot] : manager->plots()) {
      EXPECT_EQ(plot.prover->get_filename(), path);
      EXPECT_EQ(plot.file_size, fs::file_size(path));
      // Exactly one of the pool key and the contract hash must be set, so the two has_value
      // results have to differ.
      EXPECT_NE(plot.pool_public_key.has_value(), plot.pool_contract_puzzle_hash.has_value());
    }
  }
  // Loaded plots are not loaded again.
  EXPECT_EQ(cycle(*manager), (Events{{started, 0, 0, 0, 3},
                                     {batch, 0, 0, 2, 1},
                                     {batch, 0, 0, 1, 0},
                                     {done, 0, 0, 3, 0}}));
}

// One file name in two directories: the first copy is farmed, the second
// recorded; when the first goes, the second takes over in the same cycle.
TEST_F(PlotManagerTest, DuplicateFileNamesHandOverWhenTheLoadedCopyGoes) {
  const fs::path a = root_.plot_dir("a");
  const fs::path b = root_.plot_dir("b");
  const fs::path first = link_test_plots(a, 1)[0];
  const fs::path second = link_test_plots(b, 1)[0];
  // One file per batch, so that the copy in "a" (sorted first) is the first processed.
  PlotsRefreshParameter parameter;
  parameter.batch_size = uint32(1);
  auto manager = make(parameter);
  LogCapture log;
  // The second batch processes a file but loads nothing, because a plot of that name is already
  // loaded.
  EXPECT_EQ(cycle(*manager),
            (Events{{started, 0, 0, 0, 2}, {batch, 1, 0, 1, 1}, {batch, 0, 0, 1, 0}, {done, 1, 0, 2, 0}}));
  EXPECT_EQ(loaded_paths(*manager), std::set{first.string()});
  EXPECT_EQ(manager->get_duplicates(), std::vector{second.string()});
  // The message lists the directories and not the full paths, with that of the loaded copy first.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Have multiple copies of the plot " + first.filename().string() +
                                                     " in [" + a.string() + ", " + b.string() + "]."});

  // The duplicate is skipped quietly from now on.
  log.clear();
  cycle(*manager);
  EXPECT_TRUE(log.messages().empty());

  fs::remove(first);
  // One file is left to process. The batch loads the second copy, and the loss of the first is
  // reported as removed in the last event and not in the batch.
  EXPECT_EQ(cycle(*manager), (Events{{started, 0, 0, 0, 1}, {batch, 1, 0, 1, 0}, {done, 1, 1, 1, 0}}));
  EXPECT_EQ(loaded_paths(*manager), std::set{second.string()});
  EXPECT_TRUE(manager->get_duplicates().empty());
}

TEST_F(PlotManagerTest, BrokenFilesAreRetriedOnlyAfterTheRetryTime) {
  const fs::path dir = root_.plot_dir("plots");
  const fs::path broken = dir / "broken.plot";
  const fs::path gone = dir / "gone.plot";
  std::ofstream(broken) << "not a plot";
  std::ofstream(gone) << "not a plot either";
  auto manager = make();
  LogCapture log;
  cycle(*manager);
  // Failures are recorded in whole seconds. The clock is not advanced during the cycle, so both
  // files share one time.
  const auto failure_time = static_cast<std::int64_t>(std::floor(clock_.unix_now()));
  EXPECT_EQ(manager->failed_to_open_filenames(),
            (std::map<std::string, std::int64_t>{{broken.string(), failure_time}, {gone.string(), failure_time}}));
  ASSERT_EQ(log.messages().size(), 2u);
  // The two messages can come in either order. The smaller one names broken.plot, since the texts
  // first differ at the file name and 'b' sorts before 'g'.
  const std::string& first_message = std::min(log.messages()[0], log.messages()[1]);
  EXPECT_EQ(first_message.rfind("Failed to open file " + broken.string() + ". ", 0), 0u) << first_message;

  // Mended, but not looked at again before retry_invalid_seconds; a vanished
  // file's record is forgotten.
  fs::remove(broken);
  fs::remove(gone);
  testing::link_plot(morv::testing::test_plots().all()[0], broken);
  // At 1199 seconds after the failure the mended file is still passed over, and its record keeps
  // the first failure time. The later advance makes it 1201 seconds, and the file is opened.
  clock_.advance(1199);
  log.clear();
  cycle(*manager);
  EXPECT_EQ(manager->plot_count(), 0u);
  EXPECT_EQ(manager->failed_to_open_filenames(),
            (std::map<std::string, std::int64_t>{{broken.string(), failure_time}}));
  EXPECT_TRUE(log.messages().empty());

  clock_.advance(2);
  cycle(*manager);
  EXPECT_EQ(loaded_paths(*manager), std::set{broken.string()});
  EXPECT_TRUE(manager->failed_to_open_filenames().empty());
}

TEST_F(PlotManagerTest, PlotsOfUnknownKeysAreRecordedAndLoadedOnlyWhenAsked) {
  const auto paths = link_test_plots(root_.plot_dir("plots"));
  const auto& shared = morv::testing::test_plots();
  const bls::G1Element farmer = morv::testing::test_plots_farmer_pk();
  const bls::G1Element pool = morv::testing::test_plots_pool_pk();
  std::set<std::string> pool_key_paths, contract_paths;
  for (const fs::path& p : paths) {
    // The links lie in another directory than the shared plots, so a plot's kind is found by
    // looking up its file name under the shared directory.
    const bool contract = std::find(shared.contract_plots.begin(), shared.contract_plots.end(),
                                    shared.dir / p.filename()) != shared.contract_plots.end();
    (contract ? contract_paths : pool_key_paths).insert(p.string());
  }

  auto strict = make();
  // An unknown farmer key holds back contract plots as well, since they carry a farmer key too.
  strict->set_public_keys({other_key(1)}, {pool});
  LogCapture log;
  cycle(*strict);
  EXPECT_EQ(strict->plot_count(), 0u);
  EXPECT_EQ(strict->no_key_filenames(), texts(paths));
  EXPECT_THAT(log.messages(), ::testing::Contains("Plot " + paths[0].string() +
                                                  " has a farmer public key that is not in the farmer's pk list."));

  // An unknown pool key holds back the pool-key plots only; contract plots
  // have no pool key to check.
  strict->set_public_keys({farmer}, {other_key(2)});
  cycle(*strict);
  EXPECT_EQ(loaded_paths(*strict), contract_paths);
  EXPECT_EQ(strict->no_key_filenames(), pool_key_paths);

  // Once the keys are known the record goes.
  strict->set_public_keys({farmer}, {pool});
  cycle(*strict);
  EXPECT_EQ(strict->plot_count(), paths.size());
  EXPECT_TRUE(strict->no_key_filenames().empty());

  auto open_all = make({}, true);
  open_all->set_public_keys({other_key(1)}, {other_key(2)});
  cycle(*open_all);
  // With open_no_key_filenames set, a plot of unknown keys is loaded and recorded at the same
  // time.
  EXPECT_EQ(open_all->plot_count(), paths.size());
  EXPECT_EQ(open_all->no_key_filenames(), texts(paths));
}

TEST_F(PlotManagerTest, PublicKeysAvailableNeedsBothLists) {
  auto manager = make();
  const struct {
    std::vector<bls::G1Element> farmer, pool;
    bool available;
  } cases[] = {{{other_key(1)}, {other_key(2)}, true},
               {{other_key(1)}, {}, false},
               {{}, {other_key(2)}, false},
               {{}, {}, false}};
  // One empty list is enough to make the keys unavailable, whichever of the two it is.
  for (const auto& c : cases) {
    manager->set_public_keys(c.farmer, c.pool);
    EXPECT_EQ(manager->public_keys_available(), c.available) << c.farmer.size() << c.pool.size();
  }
}

// A failing cycle unloads everything and waits a whole interval.
TEST_F(PlotManagerTest, AThrowingCallbackResetsTheManager) {
  link_test_plots(root_.plot_dir("plots"), 2);
  auto manager = make();
  cycle(*manager);
  ASSERT_EQ(manager->plot_count(), 2u);
  // The request is made first, so that needs_refresh being false afterwards shows that the failed
  // cycle dropped it and did not merely find none.
  manager->trigger_refresh();
  manager->set_refresh_callback([](PlotRefreshEvents event, const PlotRefreshResult&) {
    // The batch event comes even though both plots are already loaded, so the exception strikes in
    // the middle of a cycle.
    if (event == PlotRefreshEvents::batch_processed) throw std::runtime_error("boom");
  });
  LogCapture log;
  manager->refresh_cycle();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"_refresh_callback raised: boom with the traceback: "});
  EXPECT_EQ(manager->plot_count(), 0u);
  // After the reset the manager counts as never refreshed, although an earlier cycle had
  // succeeded.
  EXPECT_TRUE(manager->initial_refresh());
  EXPECT_FALSE(manager->needs_refresh());
  // The next refresh is due by 121 seconds after the failure, without a trigger.
  clock_.advance(121);
  EXPECT_TRUE(manager->needs_refresh());
}

// A restarted manager rebuilds its plots from the cache file: no plot file
// is opened. This one runs on the refresh thread.
TEST_F(PlotManagerTest, ARestartIsServedFromTheCache) {
  const auto paths = link_test_plots(root_.plot_dir("plots"));
  {
    // The first manager is destroyed at the end of this block, so the second can learn of the
    // plots just from the file the cycle saved.
    auto first = make();
    cycle(*first);
    ASSERT_EQ(first->plot_count(), paths.size());
  }
  // Each plot was opened once. The same number after the restart means that no further open took
  // place.
  ASSERT_EQ(factory_.opens, int(paths.size()));
  ASSERT_TRUE(fs::exists(root_.root() / "cache" / "plot_manager_v2.dat"));

  auto restarted = make();
  restarted->start_refreshing(std::chrono::milliseconds(1));
  while (restarted->initial_refresh()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The thread has to be stopped before events_ is read below without its mutex.
  restarted->stop_refreshing();
  EXPECT_EQ(restarted->plot_count(), paths.size());
  EXPECT_EQ(factory_.opens, int(paths.size()));
  EXPECT_EQ(events_.back(), (SeenEvent{done, paths.size(), 0, paths.size(), 0}));
}

TEST_F(PlotManagerTest, CacheEntriesOfGonePlotsExpireAfterAWeek) {
  const auto paths = link_test_plots(root_.plot_dir("plots"), 2);
  auto manager = make();
  cycle(*manager);
  fs::remove(paths[0]);
  cycle(*manager);
  // The entry of a removed plot outlives the file, so a plot that comes back soon need not be
  // opened again.
  ASSERT_EQ(manager->cache().size(), 2u);

  // At exactly the expiry time the entry stays; one second later it goes. The loaded plot survives
  // both steps because its time of last use moves on with each cycle.
  clock_.advance(Cache::kExpirySeconds);
  cycle(*manager);
  EXPECT_EQ(manager->cache().size(), 2u);
  // The loaded plot's entry counts as used at every cycle.
  EXPECT_EQ(manager->cache().get(paths[1].string())->last_use, clock_.unix_now());

  clock_.advance(1);
  cycle(*manager);
  EXPECT_EQ(manager->cache().keys(), std::vector{paths[1].string()});
  // A separate Cache reads the file, which shows that the cycle also saved the removal and did not
  // just drop the entry in memory.
  Cache on_disk(manager->cache().path());
  on_disk.load();
  EXPECT_EQ(on_disk.keys(), std::vector{paths[1].string()});
}

// Plots this library never writes, through the prover factory: a k=32 file
// still being copied, and compressed plots.
TEST_F(PlotManagerTest, IncompleteAndOverCompressedPlotsWait) {
  const fs::path dir = root_.plot_dir("plots");
  // Writes a fake plot whose id is the hash of its name, so that no two share one, and returns its
  // path. The memo carries the keys, so keys are not what holds a plot back here.
  const auto fake = [&](const std::string& name, std::uint8_t k, std::uint8_t level, std::uintmax_t size) {
    const FakePlot plot{k, level, {}, std_hash(Bytes(name.begin(), name.end())), testing::test_memo()};
    testing::write_fake_plot(dir / name, plot, size);
    return (dir / name).string();
  };
  constexpr std::uintmax_t kMiB = 1 << 20;
  // All four files have 1 MiB, which is the 0.0009765625 GiB of the message. Size holds back this
  // one alone: the k=18 plot and the compressed one are loaded just as small.
  const std::string copying = fake("copying.plot", 32, 0, kMiB);
  const std::string small_k = fake("small-k.plot", 18, 0, kMiB);
  const std::string compressed = fake("compressed.plot", 32, 3, kMiB);
  const std::string too_compressed = fake("too-compressed.plot", 32, 8, kMiB);

  auto manager = make();
  LogCapture log;
  // The level asked for, 8, is cut to 7, which keeps out the plot of level 8 and admits the one of
  // level 3.
  EXPECT_EQ(manager->configure_decompresser(5, 2, false, 8, false, 0, false), HarvestingMode::CPU);
  EXPECT_EQ(manager->max_compression_level_allowed(), 7);
  cycle(*manager);
  EXPECT_EQ(loaded_paths(*manager), (std::set{small_k, compressed}));
  // Waiting plots are not failed ones: no retry time applies, and the cycles below look at them
  // again though the clock stands still.
  EXPECT_TRUE(manager->failed_to_open_filenames().empty());
  // Files are opened in parallel: their messages come in any order.
  EXPECT_THAT(log.messages(),
              ::testing::UnorderedElementsAreArray(std::vector<std::string>{
                "Currently only compression levels up to 7 are allowed, while 8 was specified.Setting "
                "max_compression_level_allowed to 7.",
                "Not farming plot " + copying +
                    ". Size is 0.0009765625 GiB, but expected at least: 101.4 GiB. We assume the file is being copied.",
                "Not farming plot " + too_compressed + ". Plot compression level: 8, max compression level allowed: 7.",
              }));

  // Just under 0.98 of the expected size still waits; the whole file is farmed.
  fs::resize_file(copying, 106699872534);
  cycle(*manager);
  EXPECT_FALSE(loaded_paths(*manager).contains(copying));
  // The full size, 139586437120 bytes, is 130 GiB, and 78 per cent of it is the 101.4 GiB named in
  // the message. This comes to 108877420953 bytes. Of that, 0.98 is about 106699872534.5, so the
  // size tried before was the last whole byte below the limit.
  fs::resize_file(copying, 139586437120 * 78 / 100);
  cycle(*manager);
  EXPECT_TRUE(loaded_paths(*manager).contains(copying));
  // This plot is held back by its level and not by its size, so further cycles change nothing for
  // it.
  EXPECT_FALSE(loaded_paths(*manager).contains(too_compressed));
}

}  // namespace
}  // namespace morv::plotting
