// The wallet core's heavy paths, each next to a floor measured in the same
// run:
//
//   425 wallet indexes, hardened and unhardened, derived from the two
//     intermediates with their puzzle hashes   vs  each key derived from the
//     master key along its whole path
//   select_coins over 10,000 dust coins that no subset pays exactly (all
//     1000 knapsack rounds)                    vs  a selection the exact coin
//     answers (filtering and sorting the same coins)
//   get_coin_records with filters and a page over 100,000 coins
//                                              vs  the same statement on one
//     SQLite connection, without the store, its thread or the event loop
//   sign_coin_spends of 100 standard spends    vs  100 signatures alone

#include <benchmark/benchmark.h>

#include <vector>

#include "morv/consensus/constants.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/wallet/coin_selection.hpp"
#include "morv/wallet/derive_keys.hpp"
#include "morv/wallet/puzzles/condition_builders.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"
#include "morv/wallet/secret_key_store.hpp"
#include "morv/wallet/sign_coin_spends.hpp"
#include "morv/wallet/wallet_coin_store.hpp"
#include "morv/wallet/wallet_records.hpp"
#include "wallet/wallet_db_fixture.hpp"

namespace morv::wallet {
namespace {

using bls::AugSchemeMPL;
using bls::PrivateKey;

// Each index gives one hardened and one unhardened record, so both derivation benchmarks build 850
// records per iteration.
constexpr std::uint32_t kIndexes = 425;
constexpr int kDustCoins = 10'000;
constexpr int kStoredCoins = 100'000;
constexpr int kSpends = 100;

// The key is generated once from a fixed seed and kept for the process, so both derivation
// benchmarks and the signing fixture share it and key generation falls outside their per-index
// work.
const PrivateKey& master() {
  static const PrivateKey k = AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 3));
  return k;
}

// Both derivation benchmarks build records here, so the G1 multiplication and the puzzle hash cost
// the same on each side and the difference between them is the key derivation alone.
DerivationRecord record_for(const PrivateKey& sk, std::uint32_t index, bool hardened) {
  const bls::G1Element pk = sk.get_g1();
  return DerivationRecord{uint32(index), puzzles::puzzle_hash_for_pk(pk), pk, WalletType::STANDARD_WALLET, uint32(1),
                          hardened};
}

void BM_DeriveFromIntermediates(benchmark::State& state) {
  for (auto _ : state) {
    // The intermediates are derived inside the timed loop, so their cost is counted once per 425
    // indexes; after that each key is a single child step away.
    const PrivateKey hardened = master_sk_to_wallet_sk_intermediate(master());
    const PrivateKey unhardened = master_sk_to_wallet_sk_unhardened_intermediate(master());
    std::vector<DerivationRecord> records;
    for (std::uint32_t i = 0; i < kIndexes; ++i) {
      records.push_back(record_for(AugSchemeMPL::derive_child_sk(hardened, i), i, true));
      records.push_back(record_for(AugSchemeMPL::derive_child_sk_unhardened(unhardened, i), i, false));
    }
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_DeriveFromIntermediates)->Unit(benchmark::kMillisecond);

void BM_DeriveFromMaster_Floor(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<DerivationRecord> records;
    for (std::uint32_t i = 0; i < kIndexes; ++i) {
      // Every call starts again from the master key, repeating the shared upper steps of the path
      // that the other benchmark takes once.
      records.push_back(record_for(master_sk_to_wallet_sk(master(), i), i, true));
      records.push_back(record_for(master_sk_to_wallet_sk_unhardened(master(), i), i, false));
    }
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_DeriveFromMaster_Floor)->Unit(benchmark::kMillisecond);

// Even amounts around 1000: an odd amount is never paid exactly.
std::vector<WalletCoinRecord> dust() {
  std::vector<WalletCoinRecord> out;
  for (int i = 0; i < kDustCoins; ++i) {
    WalletCoinRecord r;
    // The loop index goes into the parent id, so coins with equal amounts still have different
    // names. The amounts cycle through 50 even values from 1000 to 1098: i = 25 gives 1050, and so
    // does i = 75.
    r.coin = Coin{coin_id(bytes32(), bytes32(), static_cast<std::uint64_t>(i)), bytes32(),
                  uint64(1000 + 2 * static_cast<std::uint64_t>(i % 50))};
    r.confirmed_block_height = uint32(1);
    r.wallet_id = uint32(1);
    out.push_back(r);
  }
  return out;
}

const Logger& bench_log() {
  static const Logger l("morv.wallet.bench");
  return l;
}

// The coins are built before the loop, so only the selection is timed. The caller's amount decides
// which path is taken, while the coins, the limits and the empty map stay the same for both
// benchmarks.
void select(benchmark::State& state, std::uint64_t amount) {
  const std::vector<WalletCoinRecord> coins = dust();
  const std::unordered_map<bytes32, Coin> none;
  for (auto _ : state) {
    auto picked = select_coins(uint128(std::numeric_limits<std::uint64_t>::max()),
                               uint64(std::numeric_limits<std::uint64_t>::max()), coins, none, bench_log(),
                               uint64(amount));
    benchmark::DoNotOptimize(picked);
  }
}

// The target is odd and far above any one coin: with at most 1098 per coin it takes at least 113
// of them, out of a total of 10,490,000.
void BM_SelectCoinsKnapsack(benchmark::State& state) { select(state, 123'457); }
BENCHMARK(BM_SelectCoinsKnapsack)->Unit(benchmark::kMillisecond);

// 1050 is the amount of every coin with i % 50 == 25, so 200 of the 10,000 match it exactly.
void BM_SelectCoinsExact_Floor(benchmark::State& state) { select(state, 1050); }
BENCHMARK(BM_SelectCoinsExact_Floor)->Unit(benchmark::kMillisecond);

// 100,000 coins of 10 wallets in a wallet database, written directly.
struct StoredCoins {
  testing::WalletDb db;
  std::unique_ptr<WalletCoinStore> store;
  StoredCoins() {
    // The store has to be created first, because that sets up the coin_record table which the
    // second connection then fills.
    store = db.run(WalletCoinStore::create(db.db()));
    SqliteConnection c(db.path());
    // One transaction around all the inserts spares SQLite a commit per row, which would make
    // filling 100,000 rows very slow.
    c.execute("BEGIN");
    for (int i = 0; i < kStoredCoins; ++i) {
      const auto n = static_cast<std::uint64_t>(i);
      const Coin coin{coin_id(bytes32(), bytes32(), n), coin_id(bytes32(), bytes32(), n % 1000),
                      uint64(1000 + n % 10'000)};
      const uint64 amount = coin.amount;
      const auto b = amount.to_bytes();
      // Values go in by position, so their order must follow the table's columns. For i = 12 the
      // coin is confirmed at height 2, spent at height 6 and belongs to wallet 2; a spent height
      // of 0 marks an unspent coin. The amount is stored as a blob, which SQLite compares byte by
      // byte.
      c.execute("INSERT INTO coin_record VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                SqlParams{coin.name().to_string(), std::int64_t(1 + i / 10), std::int64_t(i % 3 == 0 ? 5 + i / 10 : 0),
                          std::int64_t(i % 3 == 0), std::int64_t(0), coin.puzzle_hash.to_string(),
                          coin.parent_coin_info.to_string(), Bytes(b.begin(), b.end()), std::int64_t(0),
                          std::int64_t(i % 10), std::int64_t(0), SqlValue()});
    }
    c.execute("COMMIT");
  }
};

// The database is filled on the first call. Both query benchmarks call this before their timed
// loops, so the fill is never measured.
StoredCoins& stored() {
  static StoredCoins s;
  return s;
}

// Wallet 3 holds the coins with i % 10 == 3, and a spent range of 0 to 0 keeps the unspent ones.
// With amounts from 2000 to 8000 this leaves 4,000 matches, so a page of 50 at offset 100 is
// always full. A change here must be repeated in the floor's SQL and parameters.
GetCoinRecords filtered_query() {
  GetCoinRecords q;
  q.wallet_id = uint32(3);
  q.amount_range = UInt64Range{uint64(2000), uint64(8000)};
  q.spent_range = UInt32Range{uint32(0), uint32(0)};
  q.offset = uint32(100);
  q.limit = uint32(50);
  q.reverse = true;
  return q;
}

void BM_GetCoinRecordsFiltered(benchmark::State& state) {
  StoredCoins& s = stored();
  const GetCoinRecords q = filtered_query();
  for (auto _ : state) {
    GetCoinRecordsResult r = s.db.run(s.store->get_coin_records(q));
    if (r.records.size() != 50) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(r);
  }
}
// Real time is used because the store works on its own thread, whose work the main thread's CPU
// time would miss.
BENCHMARK(BM_GetCoinRecordsFiltered)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetCoinRecordsFiltered_Floor(benchmark::State& state) {
  StoredCoins& s = stored();
  SqliteConnection c(s.db.path());
  const uint64 low(2000), high(8000);
  const auto lo = low.to_bytes(), hi = high.to_bytes();
  // The parameters follow the order of the placeholders: wallet, spent range, amount range, limit,
  // then offset. The amounts are bound as blobs in the same encoding the rows were written with,
  // or the range would not match.
  const SqlParams params{std::int64_t(3),          std::int64_t(0),          std::int64_t(0),
                         Bytes(lo.begin(), lo.end()), Bytes(hi.begin(), hi.end()), std::int64_t(50),
                         std::int64_t(100)};
  for (auto _ : state) {
    std::vector<WalletCoinRecord> out;
    for (const SqlRow& row :
         c.fetch_all("SELECT * FROM coin_record WHERE wallet_id = ? AND spent_height BETWEEN ? AND ? AND amount "
                     "BETWEEN ? AND ? ORDER BY confirmed_height DESC, rowid LIMIT ? OFFSET ?",
                     params))
      out.push_back(WalletCoinStore::row_to_record(row));
    if (out.size() != 50) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GetCoinRecordsFiltered_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Spends {
  std::vector<CoinSpend> spends;
  SecretKeyStore keys;
  std::vector<std::pair<PrivateKey, Bytes>> signatures;  // the floor's work
};

const Spends& spends() {
  static const Spends s = [] {
    Spends out;
    const PrivateKey intermediate = master_sk_to_wallet_sk_unhardened_intermediate(master());
    const Bytes& additional = default_constants().AGG_SIG_ME_ADDITIONAL_DATA;
    for (int i = 0; i < kSpends; ++i) {
      const PrivateKey sk = AugSchemeMPL::derive_child_sk_unhardened(intermediate, static_cast<std::uint32_t>(i));
      const PrivateKey synthetic = puzzles::calculate_synthetic_secret_key(sk, puzzles::default_hidden_puzzle_hash());
      // The standard puzzle asks for a signature by the synthetic key, not the derived one, so
      // that is the key the lookup must find.
      out.keys.save_secret_key(synthetic);
      const Program puzzle = puzzles::puzzle_for_pk(sk.get_g1());
      const Coin coin{coin_id(bytes32(), bytes32(), static_cast<std::uint64_t>(i)), bytes32(puzzle.get_tree_hash()),
                      uint64(1000)};
      const Program conditions =
          Program::list(std::vector<Program>{puzzles::make_create_coin_condition(coin.puzzle_hash, 999)});
      out.spends.push_back(CoinSpend{coin, SerializedProgram::from_program(puzzle),
                                     SerializedProgram::from_program(puzzles::solution_for_conditions(conditions))});
      // This rebuilds what an AGG_SIG_ME signature covers: the tree hash of the delegated puzzle,
      // then the coin id, then the network's additional data. The order matters, and the
      // conditions must be those in the solution above.
      Bytes message = bytes32(puzzles::puzzle_for_conditions(conditions).get_tree_hash()).to_bytes();
      const bytes32 id = coin.name();
      message.insert(message.end(), id.begin(), id.end());
      message.insert(message.end(), additional.begin(), additional.end());
      out.signatures.emplace_back(synthetic, std::move(message));
    }
    return out;
  }();
  return s;
}

void BM_SignCoinSpends(benchmark::State& state) {
  const Spends& s = spends();
  // The lookup holds a pointer into the static fixture, which outlives every run of the loop.
  const SecretKeyStore* keys = &s.keys;
  const SecretKeyLookup lookup = [keys](const bls::G1Element& pk) { return keys->secret_key_for_public_key(pk); };
  boost::asio::io_context io{1};
  const auto max_cost = static_cast<std::uint64_t>(default_constants().MAX_BLOCK_COST_ZOBU.value());
  for (auto _ : state) {
    SpendBundle bundle = async::testing::run_loop(
        io, sign_coin_spends(s.spends, lookup, default_constants().AGG_SIG_ME_ADDITIONAL_DATA, max_cost));
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_SignCoinSpends)->Unit(benchmark::kMillisecond);

// The messages and keys are ready beforehand, so this times 100 signatures and their aggregation,
// without running puzzles or looking up keys.
void BM_SignaturesAlone_Floor(benchmark::State& state) {
  const Spends& s = spends();
  for (auto _ : state) {
    std::vector<bls::G2Element> sigs;
    for (const auto& [sk, message] : s.signatures) sigs.push_back(AugSchemeMPL::sign(sk, message));
    benchmark::DoNotOptimize(AugSchemeMPL::aggregate(sigs));
  }
}
BENCHMARK(BM_SignaturesAlone_Floor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morv::wallet
