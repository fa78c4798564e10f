// `morv db upgrade` and `morv db validate` on a synthetic 100,000-block
// version-1 chain database (hand-built linked blocks, two reward coins per
// block, a hint every other block), beside a floor: SQLite copying the same
// rows table to table with the same settings, without conversion.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "morv/cmds/db.hpp"
#include "morv/util/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "support/test_blocks.hpp"

namespace {

namespace fs = std::filesystem;
using morv::Bytes;
using morv::bytes32;
using morv::SqliteConnection;
using morv::SqlValue;

// Heights run from 0 to 99,999, and the rate counters below use the same constant, so changing it
// changes the database and the reported rates together.
constexpr std::int64_t kBlocks = 100'000;
constexpr std::int64_t kCoinsPerBlock = 2;

// The first block names this hash as its predecessor and validation is given it again as the
// starting point, so both must come from here.
const bytes32& genesis() {
  static const bytes32 g = morv::testing::test_hash(0xbe4c);
  return g;
}

// The version-1 file, written once per run.
struct Files {
  // Members are initialized in the order declared, and both paths below call dir.path(), so dir
  // has to stay first.
  morv::testing::TempDir dir;
  fs::path v1 = dir.path() / "blockchain_v1.sqlite";
  // Only a path at this point: the file appears when a benchmark converts into it.
  fs::path v2 = dir.path() / "blockchain_v2.sqlite";

  Files() {
    SqliteConnection db(v1.string());
    // With no rollback journal and no syncing the fill is fast, but a failed run leaves nothing to
    // roll back to.
    db.execute_script(
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
        "CREATE TABLE database_version(version int); INSERT INTO database_version VALUES(1);"
        "CREATE TABLE full_blocks(header_hash text PRIMARY KEY, height bigint, is_block tinyint, "
        "is_fully_compactified tinyint, block blob);"
        "CREATE TABLE block_records(header_hash text PRIMARY KEY, prev_hash text, height bigint, block blob, "
        "sub_epoch_summary blob, is_peak tinyint, is_block tinyint);"
        "CREATE TABLE sub_epoch_segments_v3(ses_block_hash text PRIMARY KEY, challenge_segments blob);"
        "CREATE TABLE coin_record(coin_name text PRIMARY KEY, confirmed_index bigint, spent_index bigint, "
        "spent int, coinbase int, puzzle_hash text, coin_parent text, amount blob, timestamp bigint);"
        "CREATE TABLE hints(id INTEGER PRIMARY KEY AUTOINCREMENT, coin_id blob, hint blob);"
        "CREATE INDEX full_block_height ON full_blocks(height);"
        "CREATE INDEX height ON block_records(height);"
        "CREATE INDEX peak ON block_records(is_peak);"
        "CREATE INDEX coin_confirmed_index ON coin_record(confirmed_index);");
    // One transaction spans the whole fill; without it SQLite would commit after each of the
    // several hundred thousand inserts.
    db.execute("BEGIN");
    bytes32 prev = genesis();
    for (std::int64_t h = 0; h < kBlocks; ++h) {
      morv::testing::TestBlockOptions o;
      o.transaction_block = h % 3 == 0;
      // Heights 384, 768 and so on up to 99,840 carry a sub-epoch summary, 260 blocks in all.
      // Height 0 also divides evenly and is left out by the first test.
      if (h > 0 && h % 384 == 0) o.ses = morv::testing::test_ses(static_cast<std::uint64_t>(h));
      const morv::testing::TestBlock b = morv::testing::make_block(prev, static_cast<std::uint32_t>(h), o);
      const std::int64_t is_block = o.transaction_block ? 1 : 0;
      db.execute("INSERT INTO full_blocks VALUES(?, ?, ?, 0, ?)",
                 {b.hash().to_string(), h, is_block, b.block->to_bytes()});
      SqlValue ses;
      if (o.ses) ses = o.ses->to_bytes();
      // Only height 99,999 gets is_peak = 1, so the table has exactly one peak. The value ses
      // keeps its default for blocks without a summary.
      db.execute("INSERT INTO block_records VALUES(?, ?, ?, ?, ?, ?, ?)",
                 {b.hash().to_string(), prev.to_string(), h, b.record.to_bytes(), ses,
                  std::int64_t{h == kBlocks - 1 ? 1 : 0}, is_block});
      if (o.ses) db.execute("INSERT INTO sub_epoch_segments_v3 VALUES(?, ?)", {b.hash().to_string(), Bytes(600, 7)});
      for (std::int64_t c = 0; c < kCoinsPerBlock; ++c) {
        // Adding the coin number keeps the two names at one height apart, as coin_name is the
        // primary key.
        const bytes32 name = morv::testing::test_hash(static_cast<std::uint64_t>(h), static_cast<std::uint64_t>(c) + 1);
        // Coins of every fourth height are spent ten blocks later, capped at the last height: h =
        // 8 gives 18, h = 99,996 gives 99,999. Zero stands for unspent, and the spent flag in the
        // row is derived from it.
        const std::int64_t spent = h % 4 == 0 ? std::min(h + 10, kBlocks - 1) : 0;
        // Taking h modulo 1000 leaves 1,000 different puzzle hashes, each shared by 200 coins, so
        // an index on that column meets many equal keys.
        db.execute("INSERT INTO coin_record VALUES(?, ?, ?, ?, 1, ?, ?, ?, ?)",
                   {name.to_string(), h, spent, std::int64_t{spent > 0 ? 1 : 0},
                    morv::testing::test_hash(7, static_cast<std::uint64_t>(h % 1000)).to_string(), prev.to_string(),
                    Bytes{0, 0, 0x01, 0x97, 0x4d, 0x8c, 0x00, 0x00}, std::int64_t{1'700'000'000} + h});
        // Gives 50,000 hints, on the first coin of even heights. Both values are stored as raw
        // bytes, while coin_record holds the same name as text.
        if (c == 0 && h % 2 == 0) db.execute("INSERT INTO hints(coin_id, hint) VALUES(?, ?)", {name.to_bytes(), prev.to_bytes()});
      }
      // Moves on only after all rows of this block are written, since they still need the previous
      // hash.
      prev = b.hash();
    }
    db.execute("COMMIT");
  }
};

// The first call builds the whole database, so benchmarks call this before their timed loop.
Files& files() {
  static Files f;
  return f;
}

// A stream without a buffer is in a failed state from the start, so whatever the commands print is
// dropped.
std::ostream& nowhere() {
  static std::ostream null(nullptr);
  return null;
}

// Reuses the file left by the upgrade benchmark and converts only if there is none, so validation
// can also be run alone through a filter.
void upgraded_once() {
  if (!fs::exists(files().v2)) morv::cmds::convert_v1_to_v2(files().v1, files().v2, nowhere());
}

void BM_DbUpgrade(benchmark::State& state) {
  files();
  for (auto _ : state) {
    // Each round converts into a fresh path; removing a missing file is not an error. The last
    // output stays behind for validation.
    fs::remove(files().v2);
    morv::cmds::convert_v1_to_v2(files().v1, files().v2, nowhere());
  }
  // This kind of counter is multiplied by the iterations and divided by the time: two rounds in 20
  // seconds give 10,000 blocks/s.
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["coins/s"] =
      benchmark::Counter(static_cast<double>(kBlocks * kCoinsPerBlock), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DbUpgrade)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// The floor: the same rows copied table to table inside SQLite, with the
// output settings of the upgrade and the indexes built after the rows.
void BM_SqliteCopyFloor(benchmark::State& state) {
  files();
  const fs::path copy = files().dir.path() / "copy.sqlite";
  for (auto _ : state) {
    fs::remove(copy);
    // Opened inside the loop, so opening the database counts towards the floor's time.
    SqliteConnection db(copy.string());
    // A positive cache_size counts pages: 131,072 pages of 4 KiB are 512 MiB.
    db.execute_script(
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=131072; PRAGMA locking_mode=exclusive;");
    db.execute("ATTACH DATABASE ? AS v1", {files().v1.string()});
    // The join brings the two version-1 block tables into one row per block through their primary
    // keys. in_main_chain is a constant 1 because the synthetic blocks form a single chain.
    db.execute_script(
        "CREATE TABLE full_blocks(header_hash text PRIMARY KEY, prev_hash text, height bigint, "
        "sub_epoch_summary blob, is_fully_compactified tinyint, in_main_chain tinyint, block blob, block_record blob);"
        "CREATE TABLE coin_record(coin_name text PRIMARY KEY, confirmed_index bigint, spent_index bigint, "
        "coinbase int, puzzle_hash text, coin_parent text, amount blob, timestamp bigint);"
        "CREATE TABLE hints(coin_id blob, hint blob, UNIQUE (coin_id, hint));"
        "BEGIN;"
        "INSERT INTO full_blocks SELECT f.header_hash, r.prev_hash, f.height, r.sub_epoch_summary, "
        "f.is_fully_compactified, 1, f.block, r.block FROM v1.full_blocks f JOIN v1.block_records r "
        "ON r.header_hash = f.header_hash;"
        "INSERT INTO coin_record SELECT coin_name, confirmed_index, spent_index, coinbase, puzzle_hash, coin_parent, "
        "amount, timestamp FROM v1.coin_record;"
        "INSERT OR IGNORE INTO hints SELECT coin_id, hint FROM v1.hints;"
        "COMMIT;"
        "CREATE INDEX height ON full_blocks(height);"
        "CREATE INDEX coin_confirmed_index ON coin_record(confirmed_index);"
        "CREATE INDEX coin_spent_index ON coin_record(spent_index);"
        "CREATE INDEX coin_puzzle_hash ON coin_record(puzzle_hash);"
        "CREATE INDEX coin_parent_index ON coin_record(coin_parent);");
  }
  fs::remove(copy);
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["coins/s"] =
      benchmark::Counter(static_cast<double>(kBlocks * kCoinsPerBlock), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SqliteCopyFloor)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

void BM_DbValidate(benchmark::State& state) {
  const bool blocks = state.range(0) != 0;
  // Outside the loop, so a conversion made here is not counted as validation time.
  upgraded_once();
  for (auto _ : state) morv::cmds::validate_v2(files().v2, blocks, genesis(), nowhere());
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DbValidate)->ArgName("validate_blocks")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace


