/*
 * Times SQLite work done through DBWrapper2: transactions that insert 1 or 100 rows, and point
 * reads made by 1, 4 or 8 coroutines at once. Each benchmark takes a temporary directory and runs
 * one coroutine on an event loop of its own. That coroutine opens the database, makes the table
 * and holds the timing loop itself, so set-up and close fall outside the measured time. A failure
 * inside it is carried out of the loop as an exception.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/db/db_wrapper.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using morv::async::Task;

// Rows a read benchmark draws its keys from.
constexpr std::int64_t kRows = 10'000;
// Point reads each reader task makes per benchmark iteration.
constexpr int kReadsPerTask = 100;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "morv-db-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer; the
    // string then holds the real name.
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Needs no stop call: io.run() returns once the task and whatever it spawned have left no work.
// The handler gets a null pointer on success.
void run_on_loop(Task<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

morv::DbOptions bench_options() {
  morv::DbOptions options;
  options.synchronous = morv::db_synchronous_on("on");  // NORMAL: no fsync per commit under WAL
  return options;
}

Task<void> write_loop(std::string path, benchmark::State& state, int rows_per_transaction) {
  auto db = co_await morv::DBWrapper2::create(std::move(path), bench_options());
  {
    // The block drops this writer before the timed loop asks for its first one.
    auto w = co_await db->writer();
    co_await w->execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    co_await w.commit();
  }
  // Counts on across iterations so that no primary key repeats: with 100 rows, the second
  // transaction inserts 100 to 199.
  std::int64_t key = 0;
  for (auto _ : state) {
    auto w = co_await db->writer();
    std::vector<morv::SqlParams> rows;
    for (int i = 0; i < rows_per_transaction; ++i) {
      morv::SqlParams row;
      row.emplace_back(key++);
      row.emplace_back(morv::Bytes(32, 0xab));
      rows.push_back(std::move(row));
    }
    co_await w->execute_many("INSERT INTO t VALUES (?, ?)", std::move(rows));
    co_await w.commit();
  }
  state.SetItemsProcessed(state.iterations() * rows_per_transaction);
  co_await db->close();
}

void BM_DbWriteTransactions(benchmark::State& state) {
  TempDir dir;
  run_on_loop(write_loop(dir.file("w.sqlite"), state, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DbWriteTransactions)->Arg(1)->Arg(100)->UseRealTime();

// Holds db and done by reference, so the caller must keep both alive until the count is reached.
Task<void> read_task(morv::DBWrapper2& db, std::int64_t seed, int& done) {
  auto r = co_await db.reader_no_transaction();
  for (int i = 0; i < kReadsPerTask; ++i) {
    morv::SqlParams key;
    // Spreads the reads over 0 to 9999, keys that are all present: seed 1, i 2 gives 217377 %
    // 10000 = 7377.
    key.emplace_back((seed * 7919 + i * 104729) % kRows);
    auto row = co_await r->execute_fetchone("SELECT v FROM t WHERE k = ?", std::move(key));
    benchmark::DoNotOptimize(row);
  }
  ++done;
}

Task<void> read_loop(std::string path, benchmark::State& state, int tasks) {
  auto db = co_await morv::DBWrapper2::create(std::move(path), bench_options());
  {
    auto w = co_await db->writer();
    co_await w->execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    std::vector<morv::SqlParams> rows;
    for (std::int64_t k = 0; k < kRows; ++k) {
      morv::SqlParams row;
      row.emplace_back(k);
      row.emplace_back(morv::Bytes(32, 0xcd));
      rows.push_back(std::move(row));
    }
    co_await w->execute_many("INSERT INTO t VALUES (?, ?)", std::move(rows));
    co_await w.commit();
  }
  auto ex = co_await asio::this_coro::executor;
  std::int64_t seed = 0;
  for (auto _ : state) {
    int done = 0;
    // A reader that fails does not raise the count; rethrowing from its handler leaves io.run(),
    // so the wait below does not go on forever.
    for (int t = 0; t < tasks; ++t) asio::co_spawn(ex, read_task(*db, seed++, done), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    while (done < tasks) co_await asio::post(ex, asio::use_awaitable);
  }
  state.SetItemsProcessed(state.iterations() * tasks * kReadsPerTask);
  co_await db->close();
}

void BM_DbConcurrentPointReads(benchmark::State& state) {
  TempDir dir;
  run_on_loop(read_loop(dir.file("r.sqlite"), state, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DbConcurrentPointReads)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
