// The coin store on a real (version 2) SQLite file, each next to its floor
// (wall-clock time: the store's work runs on its connection threads):
// the same statements run directly on one SQLite connection, without the
// store, the connection thread or the event loop.
//
//   new_block with 1,000 additions and 1,000 removals
//   get_coin_record by coin id (1,000 lookups in a row)
//   rollback_to_block of 100 blocks
//   coin states for 1,000 puzzle hashes

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "full_node/chain_db_fixture.hpp"
#include "morv/full_node/coin_store.hpp"
#include "support/test_blocks.hpp"

namespace morv {
namespace {

using testing::ChainDb;
using testing::test_hash;

constexpr int kBlockCoins = 1000;
constexpr int kLookups = 1000;
constexpr int kPuzzleHashes = 1000;

// Gives the same coins for the same arguments. The serial number runs on across blocks of equal
// size: block 2 with n = 1000 and i = 5 has serial 2005. With puzzle_hashes set, serials wrap
// around that many hashes; with 0, each serial has its own.
std::vector<Coin> fresh_coins(std::uint64_t block, int n, int puzzle_hashes = 0) {
  std::vector<Coin> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::uint64_t serial = block * static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(i);
    const bytes32 ph = puzzle_hashes > 0 ? test_hash(serial % static_cast<std::uint64_t>(puzzle_hashes), 7)
                                         : test_hash(serial, 1'000'000);
    out.push_back(Coin{test_hash(block, static_cast<std::uint64_t>(i)), ph, 1000 + static_cast<std::uint64_t>(i)});
  }
  return out;
}

// Two coins per height, 2,000,000,000,000 in total. Their parents equal those of additions 50 and
// 52 of the same block, but the puzzle hashes and the much larger amounts keep the coin ids apart.
std::vector<Coin> rewards(std::uint32_t height) {
  return {Coin{test_hash(height, 50), test_hash(height, 51), 1'750'000'000'000},
          Coin{test_hash(height, 52), test_hash(height, 53), 250'000'000'000}};
}

std::vector<bytes32> names_of(const std::vector<Coin>& coins) {
  std::vector<bytes32> out;
  for (const Coin& c : coins) out.push_back(c.name());
  return out;
}

// A version-2 chain database with the coin store's table and `blocks`
// blocks of `coins` coins each (heights 1..blocks).
struct CoinDb {
  // Fills the database through the store itself. The blocks spend nothing, so every coin in `all`
  // is unspent afterwards; reward coins are stored but not listed there.
  explicit CoinDb(int blocks = 0, int coins = kBlockCoins, int puzzle_hashes = 0) : chain(2) {
    store = chain.run(CoinStore::create(chain.db()));
    for (int h = 1; h <= blocks; ++h) {
      auto added = fresh_coins(static_cast<std::uint64_t>(h), coins, puzzle_hashes);
      // Copied before the call below moves the vector into the store.
      all.insert(all.end(), added.begin(), added.end());
      chain.run(store->new_block(h, 1000 + h, rewards(h), std::move(added), {}));
    }
    height = static_cast<std::uint32_t>(blocks);
  }
  // A raw connection to the same file (the floor's).
  SqliteConnection raw() {
    // Opens a second connection beside the store's own. In WAL mode readers and a writer do not
    // block each other.
    SqliteConnection c(chain.path());
    c.execute_script("PRAGMA journal_mode=WAL;");
    return c;
  }

  // Declared before the store, so it is built first and destroyed last; the store is created on
  // its database.
  ChainDb chain;
  std::unique_ptr<CoinStore> store;
  std::vector<Coin> all;
  std::uint32_t height = 0;
};

// Returns seven values in the order of the INSERT's placeholders; the spent index is a literal 0
// in the statement. The amount is written as eight bytes, high byte first, so 1000 ends in 0x03,
// 0xe8.
SqlParams insert_row(const CoinRecord& r) {
  Bytes amount(8);
  for (int i = 0; i < 8; ++i) amount[7 - i] = static_cast<std::uint8_t>(r.coin.amount.value() >> (8 * i));
  return SqlParams{r.coin.name().to_bytes(),
                   std::int64_t{r.confirmed_block_index.value()},
                   std::int64_t{r.coinbase},
                   r.coin.puzzle_hash.to_bytes(),
                   r.coin.parent_coin_info.to_bytes(),
                   amount,
                   static_cast<std::int64_t>(r.timestamp.value())};
}

// ---- new_block: 1,000 additions and 1,000 removals ----

void BM_NewBlock(benchmark::State& state) {
  // One block is stored in advance, so the first iteration already has 1,000 unspent coins to
  // remove.
  CoinDb db(1);
  std::vector<Coin> previous = db.all;
  for (auto _ : state) {
    state.PauseTiming();
    // The height keeps rising, so each iteration adds a new block on top and the table grows as
    // the benchmark runs.
    const std::uint32_t h = ++db.height;
    auto additions = fresh_coins(h, kBlockCoins);
    auto removals = names_of(previous);
    state.ResumeTiming();
    // The additions are passed without a move because the next iteration spends them; the removals
    // are not needed again.
    db.chain.run(db.store->new_block(h, 1000 + h, rewards(h), additions, std::move(removals)));
    previous = std::move(additions);
  }
  // Counts 1,000 additions and 1,000 removals per iteration; the two reward coins are left out.
  state.SetItemsProcessed(state.iterations() * 2 * kBlockCoins);
}
BENCHMARK(BM_NewBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewBlockFloor(benchmark::State& state) {
  CoinDb db(1);
  SqliteConnection c = db.raw();
  std::vector<Coin> previous = db.all;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint32_t h = ++db.height;
    auto additions = fresh_coins(h, kBlockCoins);
    std::vector<CoinRecord> records;
    for (const Coin& coin : additions) records.push_back(CoinRecord{coin, h, 0, false, 1000 + h});
    for (const Coin& coin : rewards(h)) records.push_back(CoinRecord{coin, h, 0, true, 1000 + h});
    // The height comes first because SET holds the first placeholder; the coin ids follow for the
    // IN list. For 1,000 coins that makes 1,001 values, matching the marks built below.
    SqlParams spend{std::int64_t{h}};
    for (const Coin& coin : previous) spend.push_back(coin.name().to_bytes());
    std::string marks = "?";
    for (std::size_t i = 1; i < previous.size(); ++i) marks += ",?";
    const std::string update =
        "UPDATE coin_record INDEXED BY sqlite_autoindex_coin_record_1 SET spent_index=? WHERE spent_index=0 AND "
        "coin_name IN (" + marks + ")";
    state.ResumeTiming();
    // One transaction covers the 1,002 inserts and the update, so there is a single commit per
    // block and not one per statement.
    c.execute("BEGIN");
    for (const CoinRecord& r : records)
      c.execute("INSERT INTO coin_record VALUES(?, ?, 0, ?, ?, ?, ?, ?)", insert_row(r));
    c.execute(update, spend);
    // Read straight after the update, as it tells the rows changed by the latest statement. Rows
    // already spent are not matched, so a coin spent twice would show up here.
    if (c.changes() != kBlockCoins) state.SkipWithError("spent the wrong number of coins");
    c.execute("COMMIT");
    previous = std::move(additions);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kBlockCoins);
}
BENCHMARK(BM_NewBlockFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- get_coin_record by coin id ----

std::vector<bytes32> random_names(const std::vector<Coin>& coins, int n) {
  // The fixed seed makes the store benchmark and its floor look up the same ids in the same order.
  // An id may be drawn more than once.
  std::mt19937 rng(7);
  std::vector<bytes32> out;
  for (int i = 0; i < n; ++i) out.push_back(coins[rng() % coins.size()].name());
  return out;
}

// The names are taken by value and so live in the coroutine frame, while the store must outlive
// the task. Each lookup finishes before the next starts, so their latencies add up.
async::Task<void> look_up(CoinStore& store, std::vector<bytes32> names) {
  for (const bytes32& name : names) {
    auto record = co_await store.get_coin_record(name);
    if (!record) throw std::runtime_error("coin not found");
  }
}

void BM_GetCoinRecord(benchmark::State& state) {
  // 100 blocks of 1,000 coins give 100,000 rows to search, as in the floor below.
  CoinDb db(100);
  const auto names = random_names(db.all, kLookups);
  for (auto _ : state) db.chain.run(look_up(*db.store, names));
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_GetCoinRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetCoinRecordFloor(benchmark::State& state) {
  CoinDb db(100);
  SqliteConnection c = db.raw();
  const auto names = random_names(db.all, kLookups);
  for (auto _ : state) {
    for (const bytes32& name : names) {
      SqlParams params{name.to_bytes()};
      auto row = c.fetch_one(
          "SELECT confirmed_index, spent_index, coinbase, puzzle_hash, coin_parent, amount, timestamp FROM "
          "coin_record INDEXED BY sqlite_autoindex_coin_record_1 WHERE coin_name=?",
          params);
      benchmark::DoNotOptimize(row);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_GetCoinRecordFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- rollback_to_block of 100 blocks ----

// 100 blocks above height 1, each adding 100 coins and spending the
// previous block's.
void add_hundred_blocks(CoinDb& db) {
  // Only the first 100 of the 1,000 coins at height 1, so that each block from height 2 to 101
  // spends exactly 100.
  std::vector<Coin> previous(db.all.begin(), db.all.begin() + 100);
  for (std::uint32_t h = 2; h <= 101; ++h) {
    auto additions = fresh_coins(h, 100);
    db.chain.run(db.store->new_block(h, 1000 + h, rewards(h), additions, names_of(previous)));
    previous = std::move(additions);
  }
}

void BM_RollbackHundredBlocks(benchmark::State& state) {
  CoinDb db(1);
  for (auto _ : state) {
    state.PauseTiming();
    // The rollback in the previous iteration removed heights 2 to 101, so the same blocks and
    // coins can be added again without clashing.
    add_hundred_blocks(db);
    state.ResumeTiming();
    auto changed = db.chain.run(db.store->rollback_to_block(1));
    // Each block's 100 coins and 2 reward coins, and the 100 coins of height 1
    // the first of them spent.
    if (changed.size() != 100 * 102 + 100) state.SkipWithError("rolled back the wrong number of coins");
  }
}
BENCHMARK(BM_RollbackHundredBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- coin states for 1,000 puzzle hashes ----

// 100,000 coins on 10,000 puzzle hashes: 10,000 states answer 1,000 of them.
void BM_CoinStatesByPuzzleHashes(benchmark::State& state) {
  CoinDb db(100, kBlockCoins, 10'000);
  std::vector<bytes32> phs;
  // Uses the same second argument, 7, as fresh_coins, so these hashes exist in the table. Serials
  // 1,000 to 100,999 hit each of the 10,000 hashes ten times, and taking every tenth hash gives
  // 1,000 x 10 = 10,000 states.
  for (int i = 0; i < kPuzzleHashes; ++i) phs.push_back(test_hash(i * 10, 7));
  for (auto _ : state) {
    auto states = db.chain.run(db.store->get_coin_states_by_puzzle_hashes(true, phs));
    if (states.size() != 10'000) state.SkipWithError("wrong number of states");
  }
  state.SetItemsProcessed(state.iterations() * kPuzzleHashes);
}
BENCHMARK(BM_CoinStatesByPuzzleHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoinStatesByPuzzleHashesFloor(benchmark::State& state) {
  CoinDb db(100, kBlockCoins, 10'000);
  SqliteConnection c = db.raw();
  SqlParams params;
  std::string marks;
  for (int i = 0; i < kPuzzleHashes; ++i) {
    params.push_back(test_hash(i * 10, 7).to_bytes());
    marks += i == 0 ? "?" : ",?";
  }
  // These follow the 1,000 hashes in placeholder order: two lower bounds of 0, which let every
  // height through, and then the LIMIT.
  params.push_back(std::int64_t{0});
  params.push_back(std::int64_t{0});
  params.push_back(std::int64_t{CoinStore::kMaxItems});
  const std::string sql =
      "SELECT confirmed_index, spent_index, coinbase, puzzle_hash, coin_parent, amount, timestamp FROM coin_record "
      "INDEXED BY coin_puzzle_hash WHERE puzzle_hash IN (" + marks + ") AND (confirmed_index>=? OR spent_index>=?) "
      "LIMIT ?";
  for (auto _ : state) {
    auto rows = c.fetch_all(sql, params);
    // The limit bound above has to be at least 10,000 for this count to be reached.
    if (rows.size() != 10'000) state.SkipWithError("wrong number of rows");
  }
  state.SetItemsProcessed(state.iterations() * kPuzzleHashes);
}
BENCHMARK(BM_CoinStatesByPuzzleHashesFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morv
