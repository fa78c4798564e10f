#pragma once
// The one way a program touches an SQLite database from its event loop.
//
// `DbConnection` is one SQLite connection with a worker thread of its own:
// every statement runs there, in the order it was asked for, and the asking
// task resumes on its loop with the result. `DBWrapper2` owns one writer
// connection behind a FIFO lock, on which the holder nests transactions as
// savepoints ("s0", "s1", ... never reused), and a pool of query-only reader
// connections that tasks borrow.
//
// Coroutines have no task identity, so what a task already holds is passed
// explicitly: `writer(held)` nests a savepoint inside the held writer,
// `writer_maybe_transaction(held)` joins it, and `reader(held)` /
// `reader_no_transaction(held)` read through the held writer (seeing its
// uncommitted rows) or the held reader. A task that holds the writer and
// asks for another outermost `writer()` waits for itself forever.
//
// Scopes end explicitly: `co_await writer.commit()` releases the savepoint
// (the outermost commits). A writer scope destroyed without commit (a
// failure, a cancellation, an early return) rolls its savepoint back and
// releases the lock; a reader scope returns its connection when destroyed.
// Clean-ups run on the connection's thread after every statement already
// asked for, so they never overtake work of the same scope.
//
// Thread safety: DBWrapper2, its scopes and DbConnection's awaitable
// operations belong to one event loop; only the worker threads run SQLite.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "morv/async/mutex.hpp"
#include "morv/async/queue.hpp"
#include "morv/async/run_blocking.hpp"
#include "morv/async/task.hpp"
#include "morv/util/sqlite.hpp"

namespace morv {

class DbConnection {
 public:
  // Takes over `conn`; `name` is its name in the trace log.
  DbConnection(SqliteConnection conn, std::string name);
  // Waits for the statements already asked for, then closes.
  ~DbConnection();
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  const std::string& name() const { return name_; }

  // Runs `fn(SqliteConnection&)` on the connection's thread (several
  // statements in one hop). `fn` must own what it uses: a cancelled caller
  // resumes at once while `fn` runs to its end.
  template <class F>
  async::Task<std::invoke_result_t<F&, SqliteConnection&>> run(F fn) {
    return async::run_blocking(thread_, [this, fn = std::move(fn)]() mutable { return fn(conn_); });
  }

  // Parameters bind to "?" placeholders in order. With g++ 12, build them
  // before the co_await: a braced list inside a co_await expression
  // miscompiles. (No defaulted class-type parameters on coroutines either,
  // hence the overloads.)
  async::Task<void> execute(std::string sql, SqlParams params);
  async::Task<void> execute(std::string sql) { return execute(std::move(sql), SqlParams()); }
  async::Task<void> execute_many(std::string sql, std::vector<SqlParams> rows);
  async::Task<std::vector<SqlRow>> execute_fetchall(std::string sql, SqlParams params);
  async::Task<std::vector<SqlRow>> execute_fetchall(std::string sql) {
    return execute_fetchall(std::move(sql), SqlParams());
  }
  // The first row, or nothing.
  async::Task<std::optional<SqlRow>> execute_fetchone(std::string sql, SqlParams params);
  async::Task<std::optional<SqlRow>> execute_fetchone(std::string sql) {
    return execute_fetchone(std::move(sql), SqlParams());
  }
  async::Task<void> execute_script(std::string sql);

  // Queues `fn` behind everything already asked for, without waiting for it
  // (clean-ups run from destructors); a failure is logged, not thrown.
  template <class F>
  void post(F fn) {
    boost::asio::post(thread_, [this, fn = std::move(fn)]() mutable {
      try {
        fn(conn_);
      } catch (const std::exception& e) {
        log_cleanup_failure(e.what());
      }
    });
  }

  // Closes the connection after the statements already asked for.
  async::Task<void> close();

 private:
  void log_cleanup_failure(const char* what) const;

  SqliteConnection conn_;
  std::string name_;
  boost::asio::thread_pool thread_{1};  // one thread: statements run in order
};

// How DBWrapper2::create opens a database.
struct DbOptions {
  // Schema version the owner expects (the chain database passes 2).
  int db_version = 1;
  // `database` is an SQLite URI (for example a shared in-memory database).
  bool uri = false;
  int reader_count = 4;
  // Traces every connection's SQL to this file (appending).
  std::optional<std::string> log_path;
  // "DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL" or "OFF".
  std::string journal_mode = "WAL";
  // "OFF", "NORMAL", "FULL", "EXTRA" (see db_synchronous_on); unset keeps
  // SQLite's default.
  std::optional<std::string> synchronous;
  bool foreign_keys = false;
};

class DBWrapper2 {
 public:
  class Scope {
   public:
    DbConnection& conn() const { return *conn_; }
    DbConnection* operator->() const { return conn_; }

   protected:
    Scope(DBWrapper2* db, DbConnection* conn) : db_(db), conn_(conn) {}
    Scope(Scope&& o) noexcept : db_(std::exchange(o.db_, nullptr)), conn_(std::exchange(o.conn_, nullptr)) {}
    DBWrapper2* db_;
    DbConnection* conn_;
    friend class DBWrapper2;
  };

  // A write transaction: the outermost holds the write lock; nested ones
  // are savepoints inside it; a joined one adds no savepoint.
  class Writer : public Scope {
   public:
    Writer(Writer&& o) noexcept;
    Writer& operator=(Writer&&) = delete;
    ~Writer();

    // Releases the savepoint (the outermost commits) and ends the scope.
    // When the release fails, the savepoint is rolled back and the failure
    // passed on. Throws std::logic_error when the scope has already ended.
    async::Task<void> commit();
    bool outermost() const { return lock_.owns_lock(); }
    const std::string& savepoint() const { return savepoint_; }

   private:
    Writer(DBWrapper2* db, std::string savepoint, async::Mutex::Guard lock);
    std::string savepoint_;  // empty for a joined scope
    async::Mutex::Guard lock_;
    bool open_ = true;
    friend class DBWrapper2;
  };

  // A read scope on a borrowed reader, or on the connection of a held scope.
  class Reader : public Scope {
   public:
    Reader(Reader&& o) noexcept;
    Reader& operator=(Reader&&) = delete;
    ~Reader();

   private:
    Reader(DBWrapper2* db, DbConnection* conn, bool borrowed) : Scope(db, conn), borrowed_(borrowed) {}
    bool borrowed_;      // return the connection to the pool at the end
    bool began_ = false; // roll back the snapshot transaction at the end
    friend class DBWrapper2;
  };

  // Opens the writer (journal mode, synchronous mode, foreign keys) and the
  // readers (query-only). Throws SqliteError, or std::invalid_argument for a
  // journal or synchronous mode that is not one of SQLite's.
  static async::Task<std::unique_ptr<DBWrapper2>> create(std::string database, DbOptions options);
  static async::Task<std::unique_ptr<DBWrapper2>> create(std::string database) {
    return create(std::move(database), DbOptions());
  }
  ~DBWrapper2();

  int db_version() const { return db_version_; }

  // Adds a reader connection (switched to query-only mode).
  async::Task<void> add_connection(SqliteConnection conn);

  // The outermost write transaction: waits (first come, first served) for
  // the write lock.
  async::Task<Writer> writer();
  // A savepoint nested in `held`'s transaction.
  async::Task<Writer> writer(Writer& held);
  // Joins `held`'s transaction without a savepoint; with no held writer, as
  // writer().
  async::Task<Writer> writer_maybe_transaction(Writer* held = nullptr);

  // A connection to read from: `held`'s when given, else a borrowed reader
  // (waiting for one to be idle).
  async::Task<Reader> reader_no_transaction(const Scope* held = nullptr);
  // As reader_no_transaction, inside one snapshot ("BEGIN DEFERRED" ...
  // rollback) unless the connection is already in a transaction.
  async::Task<Reader> reader(const Scope* held = nullptr);

  // Waits for every reader to come back and for the writer to be free, then
  // closes them all and the trace log.
  async::Task<void> close();

 private:
  DBWrapper2(int db_version, std::shared_ptr<SqlTraceLog> trace);
  async::Task<Writer> open_savepoint(async::Mutex::Guard lock);
  void return_reader(DbConnection* conn);

  int db_version_;
  std::shared_ptr<SqlTraceLog> trace_;
  std::unique_ptr<DbConnection> writer_conn_;
  std::vector<std::unique_ptr<DbConnection>> readers_;
  async::Mutex write_lock_;
  async::Queue<DbConnection*> idle_readers_;
  std::uint64_t savepoint_counter_ = 0;
  bool closed_ = false;
};

// A single connection outside any wrapper (for example to read a database's
// version before opening it), closed when the pointer goes.
std::unique_ptr<DbConnection> manage_connection(const std::string& database, bool uri = false,
                                                const std::optional<std::string>& log_path = std::nullopt,
                                                const std::string& name = "");

async::Task<int> lookup_db_version(DbConnection& conn);
async::Task<void> set_db_version_async(DbConnection& conn, int version);

}  // namespace morv
