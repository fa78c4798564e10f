// Height-map creation on a main chain of 1,000,000 heights (version 2, a
// sub-epoch summary every 384 heights): with intact side files, and rebuilt
// from the database with the files gone (which includes writing them
// again). The floor of the rebuild is its reads alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>

#include "full_node/chain_db_fixture.hpp"
#include "morv/full_node/block_height_map.hpp"
#include "morv/full_node/block_store.hpp"
#include "support/test_blocks.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using testing::ChainDb;
using testing::test_hash;

constexpr std::uint32_t kHeights = 1'000'000;
constexpr std::uint32_t kSubEpoch = 384;

// The chain's rows hold what the map reads; blocks and records are
// placeholders.
ChainDb& chain() {
  static ChainDb* db = [] {
    auto* out = new ChainDb(2);
    auto store = out->run(BlockStore::create(out->db()));
    out->run(out->db().close());
    SqliteConnection c(out->path());
    c.execute_script("PRAGMA journal_mode=WAL;");
    c.execute("BEGIN");
    bytes32 prev = test_hash(0xfeed);
    for (std::uint32_t h = 0; h < kHeights; ++h) {
      const bytes32 hash = test_hash(h, 1);
      SqlValue ses;
      if (h > 0 && h % kSubEpoch == 0) ses = testing::test_ses(h).to_bytes();
      SqlParams row{hash.to_bytes(), prev.to_bytes(), std::int64_t{h}, ses, Bytes{0}, Bytes{0}};
      c.execute("INSERT INTO full_blocks VALUES(?, ?, ?, ?, 1, 1, ?, ?)", row);
      prev = hash;
    }
    SqlParams peak{prev.to_bytes()};
    c.execute("INSERT INTO current_peak VALUES(0, ?)", peak);
    c.execute("COMMIT");
    c.close();
    out->reopen();
    out->run(BlockHeightMap::create(out->dir(), out->db()));  // writes the files
    return out;
  }();
  return *db;
}

void BM_HeightMapCreateIntactFiles(benchmark::State& state) {
  ChainDb& db = chain();
  for (auto _ : state) {
    auto map = db.run(BlockHeightMap::create(db.dir(), db.db()));
    if (map->size() != kHeights) state.SkipWithError("wrong size");
  }
}
BENCHMARK(BM_HeightMapCreateIntactFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeightMapCreateRebuild(benchmark::State& state) {
  ChainDb& db = chain();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(db.dir() / "height-to-hash");
    fs::remove(db.dir() / "sub-epoch-summaries");
    state.ResumeTiming();
    auto map = db.run(BlockHeightMap::create(db.dir(), db.db()));
    if (map->size() != kHeights) state.SkipWithError("wrong size");
  }
}
BENCHMARK(BM_HeightMapCreateRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rebuild's reads alone: the same 5000-height windows, on one
// connection, rows fetched and dropped.
void BM_HeightMapRebuildFloor(benchmark::State& state) {
  ChainDb& db = chain();
  SqliteConnection c(db.path());
  for (auto _ : state) {
    std::size_t rows = 0;
    for (std::int64_t top = kHeights; top > 0; top -= 5000) {
      SqlParams window{std::max<std::int64_t>(0, top - 5000), top};
      rows += c.fetch_all("SELECT header_hash, prev_hash, height, sub_epoch_summary FROM full_blocks INDEXED BY height "
                          "WHERE height>=? AND height<?",
                          window)
                  .size();
    }
    if (rows != kHeights) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_HeightMapRebuildFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morv
