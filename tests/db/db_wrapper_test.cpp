/*
 * Exercises the SQLite wrapper's writer and reader scopes against real database files: nesting,
 * visibility, cancellation, failed commits, connection setup and closing. Scenarios are coroutines
 * that a test body drives through `run_on_loop` on a file in a temporary directory. The rule
 * behind many of them is that a writer scope ending without `commit()` loses its rows, so a helper
 * or scenario must commit before its scope closes. Tests about waiting spawn a second task on the
 * same loop and watch a flag that it sets.
 */
#include "morv/db/db_wrapper.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace morv {
namespace {

using ::morv::testing::TempDir;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using async::Task;

// Runs `task` on a fresh loop until everything on it has finished; rethrows
// what the task threw.
void run_on_loop(Task<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  // The handler stores the exception instead of throwing, so `run()` still drains tasks that the
  // scenario itself spawned before the failure is rethrown.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Lets every other ready task of the loop take a turn.
Task<void> yield_turns(int turns = 20) {
  // Each post puts this coroutine behind the handlers already queued, so one turn lets those run
  // first. No real time is waited for.
  for (int i = 0; i < turns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Completion handler for tasks spawned beside a scenario: nobody awaits them, so an exception
// escaping one is turned into a test failure here.
void expect_no_failure(std::exception_ptr e) { EXPECT_FALSE(e); }

SqlValue num(std::int64_t v) { return SqlValue{v}; }

Task<std::vector<std::int64_t>> values_in(DbConnection& conn) {
  // The ORDER BY lets callers compare against a fixed list whatever order the rows were stored in.
  auto rows = co_await conn.execute_fetchall("SELECT v FROM t ORDER BY v");
  std::vector<std::int64_t> out;
  for (const auto& row : rows) out.push_back(row.get_int("v"));
  co_return out;
}

Task<std::unique_ptr<DBWrapper2>> open_with_table(std::string path, DbOptions options) {
  auto db = co_await DBWrapper2::create(std::move(path), std::move(options));
  auto w = co_await db->writer();
  co_await w->execute("CREATE TABLE t(v INTEGER)");
  // Without this commit the table would be rolled back when `w` ends. `w` is still alive when `db`
  // is returned, but only the owning pointer moves; the wrapper stays at its address.
  co_await w.commit();
  co_return db;
}

// Not a coroutine: it hands back the other overload's task, whose by-value parameters own the
// path, so nothing refers to this call's frame afterwards.
Task<std::unique_ptr<DBWrapper2>> open_with_table(std::string path) { return open_with_table(std::move(path), DbOptions()); }

using Values = std::vector<std::int64_t>;

// Parameters are built before the await: g++ 12 mishandles braced lists
// inside a co_await expression.
Task<void> insert(DbConnection& conn, std::int64_t v, std::string table) {
  SqlParams params;
  params.push_back(num(v));
  // SQLite can bind a value but not a table name, hence the concatenation; `table` must therefore
  // be a plain identifier chosen by the test.
  co_await conn.execute("INSERT INTO " + table + " VALUES (?)", std::move(params));
}

Task<void> insert(DbConnection& conn, std::int64_t v) { return insert(conn, v, "t"); }

Task<void> inner_failure_caught_by_outer(std::string path) {
  auto db = co_await open_with_table(path);
  {
    auto outer = co_await db->writer();
    co_await insert(outer.conn(), 1);
    bool caught = false;
    try {
      // Passing the outer scope nests a new one inside its transaction. The throw below ends
      // `inner` uncommitted before the handler runs, which undoes row 2 but leaves row 1 and keeps
      // `outer` usable for row 3.
      auto inner = co_await db->writer(outer);
      co_await insert(inner.conn(), 2);
      throw std::runtime_error("inner fails");
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    co_await insert(outer.conn(), 3);
    co_await outer.commit();
  }
  // Taken only after the outer scope has committed and closed, so the reader sees the final
  // result: 1 and 3, without 2.
  auto r = co_await db->reader();
  {
    auto got_1 = co_await values_in(r.conn());
    EXPECT_EQ(got_1, (Values{1, 3}));
  }
}

TEST(DBWrapper2, InnerFailureCaughtByTheOuterScopeUndoesOnlyTheInner) {
  TempDir dir;
  run_on_loop(inner_failure_caught_by_outer(dir.file("nested.sqlite")));
}

Task<void> writer_sees_own_rows(std::string path) {
  auto db = co_await open_with_table(path);
  auto w = co_await db->writer();
  co_await insert(w.conn(), 7);
  {
    // Given the writer scope, `reader` lends the writer's own connection rather than one from the
    // pool, which is why the uncommitted 7 is visible through it.
    auto own = co_await db->reader(&w);
    EXPECT_EQ(&own.conn(), &w.conn());
    {
      auto got_2 = co_await values_in(own.conn());
      EXPECT_EQ(got_2, (Values{7}));
    }
    // The same holds one step further: a reader already on the writer's connection passes that
    // connection on.
    auto own_again = co_await db->reader_no_transaction(&own);
    EXPECT_EQ(&own_again.conn(), &w.conn());
  }
  {
    // With no enclosing scope a separate connection is lent, and it sees nothing until the commit
    // below.
    auto other = co_await db->reader();
    {
      auto got_3 = co_await values_in(other.conn());
      EXPECT_EQ(got_3, Values{});
    }
  }
  co_await w.commit();
  auto after = co_await db->reader();
  {
    auto got_4 = co_await values_in(after.conn());
    EXPECT_EQ(got_4, (Values{7}));
  }
}

TEST(DBWrapper2, OnlyTheWriterSeesItsUncommittedRows) {
  TempDir dir;
  run_on_loop(writer_sees_own_rows(dir.file("visible.sqlite")));
}

// `db` and `got` are held by reference, so the spawning scenario must keep both alive until this
// ends. The reader goes back to the pool right after the flag is set.
Task<void> borrow_and_flag(DBWrapper2& db, bool& got) {
  auto r = co_await db.reader();
  got = true;
}

Task<void> fifth_reader_waits(std::string path) {
  auto db = co_await open_with_table(path);
  std::vector<DBWrapper2::Reader> held;
  // Takes all four readers of the default options, so the next request has none left to borrow.
  for (int i = 0; i < 4; ++i) held.push_back(co_await db->reader_no_transaction());
  bool got = false;
  asio::co_spawn(co_await asio::this_coro::executor, borrow_and_flag(*db, got), expect_no_failure);
  co_await yield_turns();
  EXPECT_FALSE(got);
  held.pop_back();  // one reader comes back
  // Polls for up to 100 rounds of 5 ms, about half a second, and stops as soon as the waiting task
  // has its reader.
  for (int i = 0; i < 100 && !got; ++i) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(got);
  // `close()` waits for borrowed readers, so keeping these three would leave the scenario waiting
  // on itself.
  held.clear();
  co_await db->close();
}

TEST(DBWrapper2, FifthReaderWaitsForOneOfFour) {
  TempDir dir;
  run_on_loop(fifth_reader_waits(dir.file("readers.sqlite")));
}

Task<void> savepoint_names(std::string path) {
  auto db = co_await DBWrapper2::create(path);
  std::vector<std::string> names;
  // Names come from a counter that belongs to the wrapper, not to the transaction. Round 0 uses s0
  // and s1, and round 1 goes on with s2 and s3.
  for (int round = 0; round < 2; ++round) {
    auto outer = co_await db->writer();
    names.push_back(outer.savepoint());
    {
      auto inner = co_await db->writer(outer);
      names.push_back(inner.savepoint());
      if (round == 0) co_await inner.commit();  // round 1: the inner rolls back
    }
    // Joins the open transaction and takes no number, which is why the second round starts at s2
    // and not s3.
    auto joined = co_await db->writer_maybe_transaction(&outer);
    names.push_back(joined.savepoint());
    co_await joined.commit();
    co_await outer.commit();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"s0", "s1", "", "s2", "s3", ""}));
}

TEST(DBWrapper2, SavepointNamesKeepCounting) {
  TempDir dir;
  run_on_loop(savepoint_names(dir.file("names.sqlite")));
}

Task<void> joined_scope_shares_the_outcome(std::string path) {
  auto db = co_await open_with_table(path);
  {
    auto outer = co_await db->writer();
    auto joined = co_await db->writer_maybe_transaction(&outer);
    co_await insert(joined.conn(), 5);
    // Committing a joined scope does not make its rows durable; the outcome belongs to `outer`,
    // whose end without commit discards row 5.
    co_await joined.commit();
    // The outer scope ends without commit: the joined rows go with it.
  }
  // With nothing to join, the same call opens a transaction of its own, so this scope is the
  // outermost one and its commit counts.
  auto w = co_await db->writer_maybe_transaction();
  EXPECT_TRUE(w.outermost());
  {
    auto got_5 = co_await values_in(w.conn());
    EXPECT_EQ(got_5, Values{});
  }
  co_await w.commit();
}

TEST(DBWrapper2, JoinedWriterSharesTheEnclosingTransaction) {
  TempDir dir;
  run_on_loop(joined_scope_shares_the_outcome(dir.file("joined.sqlite")));
}

Task<void> write_then_hang(DBWrapper2& db, bool& inserted) {
  auto w = co_await db.writer();
  co_await insert(w.conn(), 9);
  // Set only once the row is in the open transaction. There is no suspension between here and the
  // timer wait, so whoever sees the flag finds this task parked on the timer.
  inserted = true;
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  // Cancellation makes this wait throw, so the commit below is not reached and `w` is unwound with
  // row 9 uncommitted.
  co_await forever.async_wait(asio::use_awaitable);
  co_await w.commit();
}

Task<void> cancellation_rolls_back(std::string path) {
  auto db = co_await open_with_table(path);
  bool inserted = false;
  bool ended = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(co_await asio::this_coro::executor, write_then_hang(*db, inserted),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  while (!inserted) co_await yield_turns(1);
  cancel.emit(asio::cancellation_type::terminal);
  // The write lock comes free and the cancelled scope's row is gone.
  auto w = co_await db->writer();
  // The second writer could only be granted once the cancelled scope let go of the lock, and by
  // then the spawned task has completed too.
  EXPECT_TRUE(ended);
  {
    auto got_6 = co_await values_in(w.conn());
    EXPECT_EQ(got_6, Values{});
  }
  // A fresh write and commit show that the connection is still usable after the rollback; the
  // final read finds 10 and no 9.
  co_await insert(w.conn(), 10);
  co_await w.commit();
  auto r = co_await db->reader();
  {
    auto got_7 = co_await values_in(r.conn());
    EXPECT_EQ(got_7, (Values{10}));
  }
}

TEST(DBWrapper2, CancellationInsideAWriterRollsBackAndFreesTheLock) {
  TempDir dir;
  run_on_loop(cancellation_rolls_back(dir.file("cancel.sqlite")));
}

Task<void> failed_commit_rolls_back(std::string path) {
  DbOptions options;
  // SQLite enforces foreign keys only where a connection turns them on; without this the orphan
  // row would commit and nothing would fail.
  options.foreign_keys = true;
  auto db = co_await DBWrapper2::create(path, options);
  {
    auto w = co_await db->writer();
    co_await w->execute_script(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    co_await w.commit();
  }
  bool failed = false;
  try {
    auto w = co_await db->writer();
    co_await insert(w.conn(), 42, "child");  // checked only at commit
    // The insert of 42 succeeds because the constraint is deferred; the missing parent surfaces
    // here. The exception then ends `w`, and the checks below confirm that the row is gone and the
    // writer can be taken again.
    co_await w.commit();
  } catch (const SqliteError&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  auto w = co_await db->writer();
  auto rows = co_await w->execute_fetchall("SELECT * FROM child");
  EXPECT_TRUE(rows.empty());
  co_await w.commit();
}

TEST(DBWrapper2, FailedCommitIsReportedAndRolledBack) {
  TempDir dir;
  run_on_loop(failed_commit_rolls_back(dir.file("commit.sqlite")));
}

Task<void> connections_are_set_up(std::string path, std::string log) {
  DbOptions options;
  options.synchronous = db_synchronous_on("on");
  options.log_path = log;
  auto db = co_await open_with_table(path, options);
  {
    auto w = co_await db->writer();
    auto mode = co_await w->execute_fetchone("PRAGMA journal_mode");
    EXPECT_EQ(mode->get_text(std::size_t{0}), "wal");
    auto sync = co_await w->execute_fetchone("PRAGMA synchronous");
    EXPECT_EQ(sync->get_int(std::size_t{0}), 1);  // NORMAL
    co_await w.commit();
  }
  bool refused = false;
  try {
    auto r = co_await db->reader_no_transaction();
    co_await r->execute("INSERT INTO t VALUES (1)");
  } catch (const SqliteError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);  // readers are query-only
  co_await db->close();

  // A plain connection outside the wrapper, opened after `close()`. No version has been stored by
  // this scenario, so the first lookup yields the default of 1.
  auto conn = manage_connection(path);
  {
    auto got_8 = co_await lookup_db_version(*conn);
    EXPECT_EQ(got_8, 1);
  }
  co_await set_db_version_async(*conn, 2);
  {
    auto got_9 = co_await lookup_db_version(*conn);
    EXPECT_EQ(got_9, 2);
  }
}

TEST(DBWrapper2, ConnectionsAreSetUpAndTraced) {
  TempDir dir;
  run_on_loop(connections_are_set_up(dir.file("setup.sqlite"), dir.file("sql.log")));
  // Read after the loop has finished and the wrapper was closed. The log labels statements by
  // connection, with readers numbered from 0.
  std::ifstream in(dir.file("sql.log"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" writer SAVEPOINT s0"), std::string::npos);
  EXPECT_NE(text.find(" reader-0 PRAGMA query_only=ON;"), std::string::npos);
}

TEST(DBWrapper2, ModesOutsideSqlitesKeywordsAreRefused) {
  TempDir dir;
  for (std::string mode : {"WAL; DROP TABLE t", "wal2", ""}) {
    DbOptions options;
    options.journal_mode = mode;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary closure instead.
    EXPECT_THROW(run_on_loop([](std::string p, DbOptions o) -> Task<void> {
                   auto db = co_await DBWrapper2::create(p, o);
                 }(dir.file("modes.sqlite"), options)),
                 std::invalid_argument);
  }
  DbOptions options;
  // Starts with a valid keyword, so this passes only if the whole string is compared and not just
  // its beginning.
  options.synchronous = "NORMAL, x";
  EXPECT_THROW(run_on_loop([](std::string p, DbOptions o) -> Task<void> {
                 auto db = co_await DBWrapper2::create(p, o);
               }(dir.file("modes.sqlite"), options)),
               std::invalid_argument);
}

Task<void> readers_can_be_added(std::string path) {
  DbOptions options;
  options.reader_count = 0;
  auto db = co_await open_with_table(path, options);
  bool refused = false;
  try {
    // With an empty pool the request fails at once instead of waiting for a reader that can't come
    // back.
    auto r = co_await db->reader();
  } catch (const std::logic_error&) {
    refused = true;
  }
  EXPECT_TRUE(refused);  // no reader to borrow
  SqliteConnection extra(path);
  // The wrapper takes over the connection and makes it query-only: it was opened without
  // restrictions, yet the DELETE below is refused.
  co_await db->add_connection(std::move(extra));
  auto r = co_await db->reader();
  auto rows = co_await r->execute_fetchall("SELECT v FROM t");
  EXPECT_TRUE(rows.empty());
  bool read_only = false;
  try {
    co_await r->execute("DELETE FROM t");
  } catch (const SqliteError&) {
    read_only = true;
  }
  EXPECT_TRUE(read_only);
}

TEST(DBWrapper2, AddedConnectionsServeAsQueryOnlyReaders) {
  TempDir dir;
  run_on_loop(readers_can_be_added(dir.file("added.sqlite")));
}

Task<void> close_waits_for_readers(std::string path) {
  auto db = co_await open_with_table(path);
  // Held through a pointer so that the reader can be given back at a chosen moment with `reset()`,
  // ahead of the end of the scenario.
  auto held = std::make_unique<DBWrapper2::Reader>(co_await db->reader());
  bool closed = false;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](DBWrapper2& d, bool& c) -> Task<void> {
        co_await d.close();
        c = true;
      }(*db, closed),
      expect_no_failure);
  // Gives `close()` twenty turns to finish wrongly; the flag must stay false while the reader is
  // out.
  co_await yield_turns();
  EXPECT_FALSE(closed);
  held.reset();
  for (int i = 0; i < 100 && !closed; ++i) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(closed);
}

TEST(DBWrapper2, CloseWaitsForBorrowedReaders) {
  TempDir dir;
  run_on_loop(close_waits_for_readers(dir.file("close.sqlite")));
}

}  // namespace
}  // namespace morv
