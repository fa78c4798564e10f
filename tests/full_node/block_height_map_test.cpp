#include "morv/full_node/block_height_map.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "full_node/chain_db_fixture.hpp"
#include "morv/full_node/block_store.hpp"
#include "support/test_blocks.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using testing::ChainDb;
using testing::ChainOptions;
using testing::make_chain;
using testing::read_file;
using testing::test_hash;
using testing::TestBlock;

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A chain database with its block store and the map's directory.
class MapDb {
 public:
  explicit MapDb(int version) : chain(version) { store = chain.run(BlockStore::create(chain.db())); }

  fs::path hashes_file() const { return chain.dir() / "height-to-hash"; }
  fs::path ses_file() const { return chain.dir() / "sub-epoch-summaries"; }

  // Stores the blocks, makes them the main chain from their first height
  // on, and the last one the peak.
  void store_main_chain(const std::vector<TestBlock>& blocks) {
    auto writer = chain.run(chain.db().writer());
    std::vector<bytes32> hashes;
    for (const auto& b : blocks) {
      chain.run(store->add_full_block(b.hash(), b.block, b.record, &writer));
      hashes.push_back(b.hash());
    }
    chain.run(store->rollback(std::int64_t{blocks.front().record.height.value()} - 1, &writer));
    chain.run(store->set_in_chain(hashes, &writer));
    chain.run(store->set_peak(blocks.back().hash(), &writer));
    chain.run(writer.commit());
  }

  std::unique_ptr<BlockHeightMap> create_map() {
    return chain.run(BlockHeightMap::create(chain.dir(), chain.db()));
  }

  ChainDb chain;
  std::unique_ptr<BlockStore> store;
};

// The map holds exactly the main chain `blocks` (one per height from 0).
void expect_map_of(const BlockHeightMap& map, const std::vector<TestBlock>& blocks) {
  ASSERT_EQ(map.size(), blocks.size());
  std::vector<uint32> ses_heights;
  for (std::uint32_t h = 0; h < blocks.size(); ++h) {
    ASSERT_EQ(map.get_hash(h), blocks[h].hash()) << "height " << h;
    if (blocks[h].record.sub_epoch_summary_included) {
      ses_heights.push_back(h);
      EXPECT_EQ(map.get_ses(h), *blocks[h].record.sub_epoch_summary_included);
    }
  }
  EXPECT_FALSE(map.contains_height(static_cast<std::uint32_t>(blocks.size())));
  EXPECT_EQ(map.get_ses_heights(), ses_heights);
}

class BlockHeightMapTest : public ::testing::TestWithParam<int> {
 protected:
  MapDb db_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Versions, BlockHeightMapTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// Missing, truncated and over-long side files all come back to the map of
// the database's main chain. The chain spans more than one 5000-height
// window of the walk back.
TEST_P(BlockHeightMapTest, DamagedSideFilesRebuildToTheSameMap) {
  const auto blocks = make_chain(6200, {.ses_every = 384});
  db_.store_main_chain(blocks);
  expect_map_of(*db_.create_map(), blocks);  // no files yet: a full rebuild, then written
  const fs::path hashes_file = db_.hashes_file(), ses_file = db_.ses_file();
  const std::string good_hashes = read_file(hashes_file);
  const std::string good_ses = read_file(ses_file);
  ASSERT_EQ(good_hashes.size(), 6200u * 32);

  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages{
      {"none", [] {}},
      {"height-to-hash deleted", [&] { fs::remove(hashes_file); }},
      {"sub-epoch-summaries deleted", [&] { fs::remove(ses_file); }},
      {"both deleted", [&] { fs::remove(hashes_file), fs::remove(ses_file); }},
      {"height-to-hash cut inside a hash", [&] { fs::resize_file(hashes_file, 3000 * 32 + 7); }},
      {"sub-epoch-summaries cut", [&] { fs::resize_file(ses_file, good_ses.size() / 2); }},
      {"height-to-hash longer than the chain",
       [&] { write_bytes(hashes_file, good_hashes + std::string(10 * 32, '\x17')); }},
      {"height-to-hash zeroed from the peak down to a summary",
       [&] { write_bytes(hashes_file, good_hashes.substr(0, 5000 * 32) + std::string(1200 * 32, '\0')); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    write_bytes(hashes_file, good_hashes);
    write_bytes(ses_file, good_ses);
    d.apply();
    expect_map_of(*db_.create_map(), blocks);
  }
}

// After a reorganisation the files describe the old fork: the map is
// repaired from the new peak down to the first summary both agree on,
// whether the new chain is longer or shorter than the old one.
TEST_P(BlockHeightMapTest, StaleForkFilesAreRepaired) {
  const auto main = make_chain(2600, {.ses_every = 100});
  struct Fork {
    const char* name;
    std::uint32_t length;
  };
  for (const Fork& f : {Fork{"longer", 900}, Fork{"shorter", 150}}) {
    SCOPED_TRACE(f.name);
    MapDb db(GetParam());
    db.store_main_chain(main);
    expect_map_of(*db.create_map(), main);  // writes the files of the old chain

    // The fork leaves the main chain above height 2049 and has summaries of
    // its own at other heights.
    const auto fork = make_chain(f.length, {.ses_every = 70, .fork = 1}, 2050, main[2049].hash());
    db.store_main_chain(fork);
    std::vector<TestBlock> expected(main.begin(), main.begin() + 2050);
    expected.insert(expected.end(), fork.begin(), fork.end());
    expect_map_of(*db.create_map(), expected);
  }
}

TEST_P(BlockHeightMapTest, AHoleInTheMainChainIsFatal) {
  const auto blocks = make_chain(1200);
  db_.store_main_chain(blocks);
  db_.chain.execute(GetParam() == 2 ? "DELETE FROM full_blocks WHERE height=500"
                                 : "DELETE FROM block_records WHERE height=500");
  try {
    db_.create_map();
    ADD_FAILURE() << "a chain with a hole was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "block with header hash is missing from your blockchain database: " + blocks[500].hash().to_string());
  }
}

TEST_P(BlockHeightMapTest, WithoutAPeakTheMapIsEmptyAndFilesAreNotRead) {
  write_bytes(db_.hashes_file(), std::string(64, '\x01'));
  auto map = db_.create_map();
  EXPECT_EQ(map->size(), 0u);
  EXPECT_FALSE(map->contains_height(0));
  EXPECT_TRUE(map->get_ses_heights().empty());
}

TEST_P(BlockHeightMapTest, UpdatesRollbacksAndFlushes) {
  auto map = db_.create_map();
  const fs::path hashes_file = db_.hashes_file(), ses_file = db_.ses_file();
  EXPECT_THROW(map->update_height(1, test_hash(1), std::nullopt), std::out_of_range);
  const SubEpochSummary ses5 = testing::test_ses(5), ses300 = testing::test_ses(300);
  Bytes expected_hashes;
  for (std::uint32_t h = 0; h < BlockHeightMap::kFlushEvery; ++h) {
    std::optional<SubEpochSummary> ses;
    if (h == 5) ses = ses5;
    if (h == 300) ses = ses300;
    map->update_height(h, test_hash(h), ses);  // appends
    const auto hash = test_hash(h);
    expected_hashes.insert(expected_hashes.end(), hash.begin(), hash.end());
    if (h + 1 < BlockHeightMap::kFlushEvery) {
      db_.chain.run(map->maybe_flush());
      ASSERT_FALSE(fs::exists(hashes_file)) << "flushed after " << h + 1 << " writes";
    }
  }
  db_.chain.run(map->maybe_flush());
  EXPECT_EQ(read_file(hashes_file), std::string(expected_hashes.begin(), expected_hashes.end()));
  // Count, then per summary its height, its length and its bytes, all
  // big-endian.
  const Bytes e5 = ses5.to_bytes(), e300 = ses300.to_bytes();
  Bytes expected_ses{0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, static_cast<std::uint8_t>(e5.size())};
  expected_ses.insert(expected_ses.end(), e5.begin(), e5.end());
  const Bytes head300{0, 0, 0x01, 0x2c, 0, 0, 0, static_cast<std::uint8_t>(e300.size())};
  expected_ses.insert(expected_ses.end(), head300.begin(), head300.end());
  expected_ses.insert(expected_ses.end(), e300.begin(), e300.end());
  EXPECT_EQ(read_file(ses_file), std::string(expected_ses.begin(), expected_ses.end()));

  map->update_height(3, test_hash(33), std::nullopt);  // overwrites
  EXPECT_EQ(map->get_hash(3), test_hash(33));
  map->rollback(299);
  EXPECT_EQ(map->size(), 300u);
  EXPECT_EQ(map->get_ses_heights(), std::vector<uint32>{5});
  EXPECT_THROW(map->get_ses(300), std::out_of_range);
  EXPECT_THROW(map->get_hash(300), std::out_of_range);
  map->rollback(400);  // above the top: nothing to cut
  EXPECT_EQ(map->size(), 300u);
  map->rollback(-1);
  EXPECT_EQ(map->size(), 0u);
  EXPECT_TRUE(map->get_ses_heights().empty());
}

}  // namespace
}  // namespace morv
