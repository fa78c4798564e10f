// The data store at size: a batch of 1,000 changes into a store of 100,000
// leaves, beside the floor of writing that batch's final node and root rows
// with plain inserts in one transaction; reading all pairs; one proof; the
// store's full tree file written, and read into a fresh store.
// The store lives in a temporary directory removed at exit.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_loop.hpp"
#include "morv/data_layer/data_store.hpp"
#include "morv/data_layer/download_data.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morv;
using namespace morv::data_layer;
using bench::be32;

constexpr std::uint32_t kLeaves = 100'000;
constexpr std::uint32_t kBatch = 1'000;

class BigStore : public bench::BenchLoop {
 public:
  static BigStore& get() {
    static BigStore instance;
    return instance;
  }

  DataStore& store() { return *store_; }
  const bytes32& tree_id() const { return tree_id_; }
  std::int64_t base_generation() const { return base_generation_; }
  const fs::path& dir() const { return dir_; }

  // A batch of new keys (none of them in the store yet).
  std::vector<BatchChange> next_batch() {
    std::vector<BatchChange> changes;
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      changes.push_back({"insert", be32(next_key_++), Bytes{1, 2, 3, 4}, std::nullopt, std::nullopt});
    }
    return changes;
  }

  ~BigStore() {
    run_void(store_->close());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  BigStore() {
    std::string pattern = (fs::temp_directory_path() / "morv-dl-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    store_ = run(DataStore::create((dir_ / "bench.sqlite").string()));
    std::array<std::uint8_t, 32> id;
    id.fill(0x42);
    tree_id_ = bytes32(id);
    run(store_->create_tree(tree_id_, Status::COMMITTED));
    run_void(fill());
    base_generation_ = run(store_->get_tree_generation(tree_id_));
    next_key_ = kLeaves;
  }

  // A balanced tree of kLeaves pairs stored node by node in one transaction.
  async::Task<void> fill() {
    auto writer = co_await store_->transaction();
    std::vector<bytes32> level;
    for (std::uint32_t i = 0; i < kLeaves; ++i) {
      const bytes32 leaf = co_await store_->insert_node(NodeType::TERMINAL, be32(i), be32(2 * i), &writer);
      level.push_back(leaf);
    }
    while (level.size() > 1) {
      std::vector<bytes32> up;
      for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
        const bytes32 node =
            co_await store_->insert_node(NodeType::INTERNAL, level[i].to_bytes(), level[i + 1].to_bytes(), &writer);
        up.push_back(node);
      }
      if (level.size() % 2 == 1) up.push_back(level.back());
      level = std::move(up);
    }
    co_await store_->insert_root_with_ancestor_table(tree_id_, level[0], Status::COMMITTED, &writer);
    co_await writer.commit();
  }

  fs::path dir_;
  std::unique_ptr<DataStore> store_;
  bytes32 tree_id_;
  std::int64_t base_generation_ = 0;
  std::uint32_t next_key_ = 0;
};

void BM_GetKeysValues(benchmark::State& state) {
  BigStore& big = BigStore::get();
  for (auto _ : state) {
    auto leaves = big.run(big.store().get_keys_values(big.tree_id(), std::nullopt));
    benchmark::DoNotOptimize(leaves);
  }
  state.counters["leaves"] = kLeaves;
}
BENCHMARK(BM_GetKeysValues)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProofOfInclusion(benchmark::State& state) {
  BigStore& big = BigStore::get();
  for (auto _ : state) {
    auto proof = big.run(big.store().get_proof_of_inclusion_by_key(be32(12345), big.tree_id()));
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_ProofOfInclusion)->Unit(benchmark::kMillisecond)->Iterations(3);

// Rows of the final tree that the old one did not have.
struct BatchRows {
  std::vector<TerminalNode> leaves;
  std::vector<InternalNode> internals;
  bytes32 root;
};

BatchRows rows_of_one_batch(BigStore& big) {
  DataStore& store = big.store();
  const auto old_internals = big.run(store.get_internal_nodes(big.tree_id(), std::nullopt));
  const auto new_root = big.run(store.insert_batch(big.tree_id(), big.next_batch(), Status::COMMITTED));
  std::unordered_set<bytes32> known;
  for (const auto& n : old_internals) known.insert(n.hash);
  BatchRows rows;
  rows.root = *new_root;
  for (const auto& n : big.run(store.get_internal_nodes(big.tree_id(), std::nullopt))) {
    if (!known.contains(n.hash)) rows.internals.push_back(n);
  }
  for (const auto& leaf : big.run(store.get_keys_values(big.tree_id(), std::nullopt))) {
    if (leaf.value == Bytes{1, 2, 3, 4}) rows.leaves.push_back(leaf);
  }
  big.run_void(store.rollback_to_generation(big.tree_id(), big.base_generation()));
  return rows;
}

void BM_InsertBatch(benchmark::State& state) {
  BigStore& big = BigStore::get();
  for (auto _ : state) {
    state.PauseTiming();
    auto changes = big.next_batch();
    state.ResumeTiming();
    big.run(big.store().insert_batch(big.tree_id(), std::move(changes), Status::COMMITTED));
    state.PauseTiming();
    big.run_void(big.store().rollback_to_generation(big.tree_id(), big.base_generation()));
    state.ResumeTiming();
  }
  state.counters["changes"] = kBatch;
}
BENCHMARK(BM_InsertBatch)->Unit(benchmark::kMillisecond)->Iterations(5);

async::Task<void> plain_inserts(DBWrapper2& db, const BatchRows& rows, bytes32 tree_id) {
  auto writer = co_await db.writer();
  auto work = [&rows, tree_id](SqliteConnection& c) {
    for (const auto& leaf : rows.leaves) {
      c.execute("INSERT INTO floor_node VALUES(?, 2, NULL, NULL, ?, ?)", {leaf.hash.to_bytes(), leaf.key, leaf.value});
    }
    for (const auto& n : rows.internals) {
      c.execute("INSERT INTO floor_node VALUES(?, 1, ?, ?, NULL, NULL)",
                {n.hash.to_bytes(), n.left_hash.to_bytes(), n.right_hash.to_bytes()});
    }
    c.execute("INSERT INTO floor_root VALUES(?, 1, ?, 2)", {tree_id.to_bytes(), rows.root.to_bytes()});
  };
  co_await writer->run(std::move(work));
  co_await writer.commit();
}

async::Task<void> sql(DBWrapper2& db, std::string script) {
  auto writer = co_await db.writer();
  co_await writer->execute_script(std::move(script));
  co_await writer.commit();
}

void BM_FloorPlainInserts(benchmark::State& state) {
  BigStore& big = BigStore::get();
  const BatchRows rows = rows_of_one_batch(big);
  DBWrapper2& db = big.store().db();
  big.run_void(sql(db,
                   "CREATE TABLE IF NOT EXISTS floor_node(hash BLOB PRIMARY KEY NOT NULL, node_type INTEGER NOT NULL,"
                   " left BLOB, right BLOB, key BLOB, value BLOB);"
                   "CREATE TABLE IF NOT EXISTS floor_root(tree_id BLOB NOT NULL, generation INTEGER NOT NULL,"
                   " node_hash BLOB, status INTEGER NOT NULL, PRIMARY KEY(tree_id, generation));"));
  for (auto _ : state) {
    big.run_void(plain_inserts(db, rows, big.tree_id()));
    state.PauseTiming();
    big.run_void(sql(db, "DELETE FROM floor_node; DELETE FROM floor_root;"));
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows.leaves.size() + rows.internals.size() + 1);
}
BENCHMARK(BM_FloorPlainInserts)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole 100,000-leaf tree (about 200,000 records) into a file.
void BM_WriteFullTreeFile(benchmark::State& state) {
  BigStore& big = BigStore::get();
  const Root root = big.run(big.store().get_tree_root(big.tree_id(), std::nullopt));
  const fs::path folder = big.dir() / "files";
  fs::create_directories(folder);
  fs::path written;
  for (auto _ : state) written = big.run(write_full_tree_file(big.store(), big.tree_id(), root, folder));
  state.counters["bytes"] = static_cast<double>(fs::file_size(written));
}
BENCHMARK(BM_WriteFullTreeFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// That file read into an empty store: every node stored and checked, the
// root committed with its links.
void BM_ReadFullTreeFile(benchmark::State& state) {
  BigStore& big = BigStore::get();
  const Root root = big.run(big.store().get_tree_root(big.tree_id(), std::nullopt));
  const fs::path folder = big.dir() / "files";
  fs::create_directories(folder);
  const fs::path file = big.run(write_full_tree_file(big.store(), big.tree_id(), root, folder));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path database = big.dir() / ("reader-" + std::to_string(round++) + ".sqlite");
    auto fresh = big.run(DataStore::create(database.string()));
    big.run(fresh->create_tree(big.tree_id(), Status::COMMITTED));
    state.ResumeTiming();
    big.run_void(insert_into_data_store_from_file(*fresh, big.tree_id(), root.node_hash, file));
    state.PauseTiming();
    big.run_void(fresh->close());
    fresh.reset();
    fs::remove(database);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_ReadFullTreeFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
