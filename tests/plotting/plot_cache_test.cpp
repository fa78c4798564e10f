/*
 * Checks the cache that stores opened provers with their keys in a file, so that plots need not be
 * opened again. Entries are put in with update and written by save; a second Cache on the same
 * path then loads them, as a restarted process would. The changed flag links these steps: it tells
 * whether memory holds something the file does not. Real test plots serve where true keys matter,
 * and fake provers where the byte size has to be exact.
 */
#include "morv/plotting/plot_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fake_prover.hpp"
#include "plotting_fixture.hpp"
#include "support/log_capture.hpp"

namespace morv::plotting {
namespace {

namespace fs = std::filesystem;
using morv::testing::LogCapture;
using testing::FakePlot;
using testing::FakeProverFactory;

class PlotCacheTest : public ::testing::Test {
 protected:
  // The "cache" directory is not made by the fixture; the Cache constructor has to create it.
  fs::path file() const { return dir_.path() / "cache" / "plot_manager_v2.dat"; }
  morv::testing::TempDir dir_;
};

TEST_F(PlotCacheTest, SavedEntriesLoadBackWithWholeSeconds) {
  const auto& plots = morv::testing::test_plots();
  Cache cache(file());
  ASSERT_TRUE(fs::is_directory(file().parent_path()));
  // One plot of each kind is stored, so that the round trip covers an entry with a pool key and
  // one with a contract hash. The time 1000.75 has a fraction on purpose: it comes back as 1000.
  for (const fs::path& path : {plots.pool_key_plots[0], plots.contract_plots[0]})
    cache.update(path.string(), CacheEntry::from_disk_prover(disk_prover_factory().open(path.string()), 1000.75));
  ASSERT_TRUE(cache.changed());

  LogCapture log(LogLevel::INFO);
  cache.save();
  EXPECT_FALSE(cache.changed());
  EXPECT_EQ(log.messages().back(), "Saved " + std::to_string(fs::file_size(file())) + " bytes of cached data");
  // Prover bytes carry memos, and so private keys.
  struct ::stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  // The mask keeps the permission bits alone; 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  Cache loaded(file());
  loaded.load();
  // Loading fills the cache without marking it changed, since memory and file agree.
  EXPECT_FALSE(loaded.changed());
  ASSERT_EQ(loaded.keys(), cache.keys());
  for (const auto& [path, entry] : cache.items()) {
    const CacheEntry back = *loaded.get(path);
    EXPECT_EQ(back.prover->to_bytes(), entry.prover->to_bytes());
    EXPECT_EQ(back.prover->get_id(), entry.prover->get_id());
    EXPECT_EQ(back.farmer_public_key, entry.farmer_public_key);
    EXPECT_EQ(back.pool_public_key, entry.pool_public_key);
    EXPECT_EQ(back.pool_contract_puzzle_hash, entry.pool_contract_puzzle_hash);
    EXPECT_EQ(back.plot_public_key, entry.plot_public_key);
    EXPECT_EQ(back.last_use, 1000.0);
  }
  EXPECT_TRUE(loaded.get(plots.pool_key_plots[0].string())->pool_public_key);
  EXPECT_TRUE(loaded.get(plots.contract_plots[0].string())->pool_contract_puzzle_hash);
}

// An entry whose prover bytes exceed what a plot of its size can hold is
// dropped: at k=32 the bound is 172 + memo length + 2000 bytes.
TEST_F(PlotCacheTest, ImplausiblyLargeEntriesAreDroppedOnLoad) {
  const FakeProverFactory factory;
  Cache cache(file(), factory);
  const Bytes memo = testing::test_memo();
  // Builds an entry whose prover takes exactly the given number of bytes. The byte form of a
  // FakeProver ends with its file name, so each added 'p' adds one byte to what the prover with an
  // empty name needs.
  const auto entry_of_size = [&](std::size_t prover_size) {
    FakePlot plot{32, 0, {}, bytes32(), memo};
    const std::size_t fixed = testing::FakeProver(plot, "").to_bytes().size();
    auto prover = std::make_shared<testing::FakeProver>(plot, std::string(prover_size - fixed, 'p'));
    EXPECT_EQ(prover->to_bytes().size(), prover_size);
    return CacheEntry::from_disk_prover(prover, 0);
  };
  // These sizes lie on either side of the bound: with a memo of 128 bytes it is 172 + 128 + 2000 =
  // 2300, so 2300 is kept and 2301 is dropped.
  cache.update("/plots/kept.plot", entry_of_size(2300));
  cache.update("/plots/dropped.plot", entry_of_size(2301));
  cache.save();

  Cache loaded(file(), factory);
  LogCapture log;
  loaded.load();
  EXPECT_EQ(loaded.keys(), std::vector<std::string>{"/plots/kept.plot"});
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "Suspicious cache entry dropped. Recommended: stop the harvester, remove " +
                                   file().string() + ", restart. Entry: size 2301, path /plots/dropped.plot");
  // Dropping an entry while loading does not count as a change.
  EXPECT_FALSE(loaded.changed());
}

TEST_F(PlotCacheTest, ChangedFlagFollowsRealChanges) {
  const auto& plots = morv::testing::test_plots();
  Cache cache(file());
  cache.remove({"/absent.plot"});
  EXPECT_FALSE(cache.changed());
  const std::string path = plots.pool_key_plots[0].string();
  cache.update(path, CacheEntry::from_disk_prover(disk_prover_factory().open(path), 5));
  cache.save();
  ASSERT_FALSE(cache.changed());
  // A newer time of last use alone does not mark the cache changed, nor does removing a path it
  // does not hold.
  cache.bump_last_use(path, 10);
  cache.remove({"/absent.plot"});
  EXPECT_FALSE(cache.changed());
  // One known path among those given is enough to set the flag.
  cache.remove({"/absent.plot", path});
  EXPECT_TRUE(cache.changed());
  EXPECT_EQ(cache.size(), 0u);
}

// Bad files are logged and cost nothing but re-opening plots; a save that
// cannot replace the file keeps the changed flag.
TEST_F(PlotCacheTest, BadFilesAndFailedSavesAreLoggedAndSurvived) {
  const auto& plots = morv::testing::test_plots();
  const std::string path = plots.pool_key_plots[0].string();
  {
    Cache cache(file());
    cache.update(path, CacheEntry::from_disk_prover(disk_prover_factory().open(path), 5));
    cache.save();
  }
  const std::string good = morv::testing::read_file(file());

  // Replaces the cache file with the given bytes, loads it into a new Cache, and returns the
  // number of entries with the messages logged. The capture starts after the constructor, so it
  // sees what load itself logs.
  const auto load_of = [&](const std::string& bytes) {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    Cache cache(file());
    LogCapture log;
    cache.load();
    return std::make_pair(cache.size(), log.messages());
  };
  std::string version_1 = good;
  // This byte belongs to the version number at the start of the file; setting it makes the version
  // read as 1, where 2 is expected.
  version_1[1] = 1;
  EXPECT_EQ(load_of(version_1),
            std::make_pair(std::size_t(0),
                           std::vector<std::string>{"Failed to load cache: Invalid cache version 1. Expected version 2."}));
  // A file cut in half, one that was never a cache, and a good one with a single byte too many
  // must all be rejected as a whole: no entry read before the fault may remain.
  for (const std::string& bad : {good.substr(0, good.size() / 2), std::string("garbage"), good + "x"}) {
    const auto [size, messages] = load_of(bad);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Failed to load cache: ", 0), 0u) << messages[0];
  }
  fs::remove(file());
  {
    // A missing file is the normal state of a first start, so nothing is logged.
    Cache missing(file());
    LogCapture log;
    missing.load();
    EXPECT_TRUE(log.messages().empty());
  }

  // The file's place is taken by a directory: the save fails.
  fs::remove(file());
  // The subdirectory keeps the directory from being empty, so a plain file cannot be renamed over
  // it.
  fs::create_directories(file() / "in-the-way");
  Cache cache(file());
  cache.update(path, CacheEntry::from_disk_prover(disk_prover_factory().open(path), 5));
  LogCapture log;
  cache.save();
  // The flag has to stay set, as the entry is still not on disk and a later save must know that.
  EXPECT_TRUE(cache.changed());
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().back(), "Failed to save cache: the new file could not replace the old one");
}

}  // namespace
}  // namespace morv::plotting
