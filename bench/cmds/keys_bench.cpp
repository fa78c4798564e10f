// The keys side of the command line: `morv keys show` from start to exit
// beside `morv version` (the program's own start and end), the derivation
// search beside the bare derivations it makes, and `morv wallet check` of a
// wallet database with 100,000 derivation records beside reading the same
// rows with SQLite alone.

#include <benchmark/benchmark.h>

#include <sstream>
#include <stdexcept>

#include "cmds/morv_runner.hpp"
#include "morv/cmds/keys.hpp"
#include "morv/cmds/wallet_check.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/util/keychain/bip39.hpp"
#include "morv/util/sqlite.hpp"
#include "morv/wallet/puzzles/standard_puzzle.hpp"

namespace {

namespace fs = std::filesystem;
using morv::cmds::testing::MorvRoot;

// The command line's key and the key of the derivation search both come from this phrase. Its
// words must satisfy the BIP-39 checksum, so one cannot be swapped freely.
constexpr const char* kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// ---- start to exit ----

const MorvRoot& root_with_a_key() {
  static const MorvRoot r;
  // The phrase is passed on standard input, ended by a newline. The outcome is kept, so after a
  // failed add each later call throws again instead of retrying.
  static const bool ready = [] {
    r.morv({"init"});
    return r.morv({"keys", "add", "-l", "bench"}, std::string(kMnemonic) + "\n").status == 0;
  }();
  if (!ready) throw std::runtime_error("cannot add the benchmark's key");
  return r;
}

void BM_MorvVersion(benchmark::State& state) {
  const MorvRoot& r = root_with_a_key();
  for (auto _ : state) benchmark::DoNotOptimize(r.morv({"version"}).status);
}
BENCHMARK(BM_MorvVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MorvKeysShow(benchmark::State& state) {
  const MorvRoot& r = root_with_a_key();
  for (auto _ : state) {
    const auto run = r.morv({"keys", "show"});
    if (run.status != 0) state.SkipWithError("keys show failed");
  }
}
BENCHMARK(BM_MorvKeysShow)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- derivation search ----

constexpr std::uint32_t kSearchLimit = 20;  // 7 accounts x 20 = 140 derivations

// Kept after the first call, so making the seed and the key is paid for once.
const morv::bls::PrivateKey& master() {
  static const morv::bls::PrivateKey sk =
      morv::bls::AugSchemeMPL::key_gen(morv::keychain::mnemonic_to_seed(kMnemonic));
  return sk;
}

void BM_DeriveSearch(benchmark::State& state) {
  morv::cmds::DeriveSearchOptions o;
  // A term meant to match nothing, so that no hit can cut the search short.
  o.terms = {"not-to-be-found"};
  o.limit = kSearchLimit;
  o.prefix = "zunt";
  const std::vector<std::pair<morv::bls::PrivateKey, std::uint32_t>> keys{{master(), 1}};
  for (auto _ : state) {
    // A new stream each round keeps the output from piling up across iterations.
    std::ostringstream out;
    benchmark::DoNotOptimize(morv::cmds::search_derive(keys, o, out));
  }
  // Counts 140 items a round, so 50 rounds report 7,000 derivations.
  state.SetItemsProcessed(state.iterations() * 7 * kSearchLimit);
}
BENCHMARK(BM_DeriveSearch)->Unit(benchmark::kMillisecond);

// The same derivations, public keys and addresses without the search.
void BM_DeriveSearchFloor(benchmark::State& state) {
  using morv::bls::AugSchemeMPL;
  for (auto _ : state) {
    // The first two path steps are the same for all accounts and are derived once a round. With 7
    // account keys and 140 leaves that makes 149 child derivations.
    const auto purpose =
        AugSchemeMPL::derive_child_sk_unhardened(AugSchemeMPL::derive_child_sk_unhardened(master(), 12381), 8444);
    for (std::uint32_t account = 0; account < 7; ++account) {
      const auto root = AugSchemeMPL::derive_child_sk_unhardened(purpose, account);
      for (std::uint32_t i = 0; i < kSearchLimit; ++i) {
        const auto pk = AugSchemeMPL::derive_child_sk_unhardened(root, i).get_g1();
        // The prefix has to equal the one given to the search, so that both encode the same
        // addresses.
        benchmark::DoNotOptimize(morv::encode_puzzle_hash(morv::puzzles::puzzle_hash_for_pk(pk), "zunt"));
      }
    }
  }
  // The same item count as the search, so the two rates can be compared directly.
  state.SetItemsProcessed(state.iterations() * 7 * kSearchLimit);
}
BENCHMARK(BM_DeriveSearchFloor)->Unit(benchmark::kMillisecond);

// ---- wallet check ----

constexpr std::int64_t kDerivations = 100'000;

struct WalletDb {
  morv::testing::TempDir dir;
  fs::path file = dir.path() / "blockchain_wallet_v2_mainnet_1.sqlite";
  WalletDb() {
    morv::SqliteConnection db(file.string());
    // The script ends by opening a transaction that the COMMIT after the loop closes, so the
    // 100,000 inserts are written together.
    db.execute_script(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE users_wallets(id INTEGER PRIMARY KEY AUTOINCREMENT, name text, wallet_type int, data text);"
        "INSERT INTO users_wallets VALUES(1, 'Morv Wallet', 0, '');"
        "CREATE TABLE derivation_paths(derivation_index int, pubkey text, puzzle_hash text PRIMARY KEY, "
        "wallet_type int, wallet_id int, used tinyint, hardened tinyint);"
        "BEGIN;");
    for (std::int64_t i = 0; i < kDerivations; ++i) {
      // Two rows share each index: i = 6 and i = 7 both give index 3, the first unhardened and the
      // second hardened. Indexes therefore run without gaps from 0 to 49,999 in both kinds.
      const std::int64_t index = i / 2;
      // The first 1,000 indexes are marked used, which is 2,000 rows. The public key is the same
      // filler everywhere, but the puzzle hash must differ by row because it is the primary key.
      db.execute("INSERT INTO derivation_paths VALUES(?, ?, ?, 0, 1, ?, ?)",
                 {index, std::string(96, 'a'), "ph" + std::to_string(i), std::int64_t{index < 1000 ? 1 : 0},
                  std::int64_t{i % 2}});
    }
    db.execute("COMMIT");
  }
};

const WalletDb& wallet_db() {
  static const WalletDb db;
  return db;
}

void BM_WalletCheck(benchmark::State& state) {
  const WalletDb& db = wallet_db();
  for (auto _ : state) {
    std::ostringstream out;
    // A nonzero result stops the benchmark, so the rows written above have to stay consistent in
    // the eyes of the check.
    if (morv::cmds::check_wallet_db(db.file, false, out) != 0) state.SkipWithError("unexpected errors");
  }
  state.SetItemsProcessed(state.iterations() * kDerivations);
}
BENCHMARK(BM_WalletCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalletCheckReadFloor(benchmark::State& state) {
  const WalletDb& db = wallet_db();
  for (auto _ : state) {
    // A new connection each round makes opening the file part of the floor.
    morv::SqliteConnection conn(db.file.string());
    benchmark::DoNotOptimize(conn.fetch_all(
        "SELECT derivation_index, pubkey, puzzle_hash, wallet_type, wallet_id, used, hardened FROM derivation_paths"));
  }
  state.SetItemsProcessed(state.iterations() * kDerivations);
}
BENCHMARK(BM_WalletCheckReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
