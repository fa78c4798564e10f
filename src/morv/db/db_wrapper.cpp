/*
 * Keeps one SQLite writer and a pool of readers, each on a worker thread, and ties transactions to
 * scope objects. Opening a scope takes the write lock or an idle reader, and its statements then
 * go through run() to that connection's queue. A scope's destructor cannot wait, so it posts its
 * clean-up to the same queue, where order alone puts it after the scope's own work and before the
 * next holder's. The wrapper's own state is touched on the loop and needs no lock. Scopes point
 * back to the wrapper, which must outlive them.
 */
#include "morv/db/db_wrapper.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "morv/util/log.hpp"

namespace morv {
namespace {

constexpr std::string_view kQueryOnly = "PRAGMA query_only=ON;";

// Mode names go into PRAGMA text, which takes no parameters: only SQLite's
// own keywords are let through.
std::string checked_keyword(std::string_view value, std::initializer_list<std::string_view> allowed,
                            std::string_view what) {
  // Case is ignored and the upper-case form is returned, so "wal" passes as "WAL".
  std::string upper(value);
  // The lambda takes unsigned char because std::toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (auto a : allowed)
    if (upper == a) return upper;
  throw std::invalid_argument(std::string(what) + " is not one of SQLite's: " + std::string(value));
}

// Undoes a savepoint that did not end normally. For the outermost one a
// failed undo still must not leave the transaction open for the next holder.
void roll_back_savepoint(SqliteConnection& c, const std::string& savepoint, bool outermost) {
  // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, and RELEASE then
  // removes it. For s1 inside s0 that leaves s0 running; for the outermost it also ends the
  // transaction.
  try {
    c.execute("ROLLBACK TO " + savepoint);
    c.execute("RELEASE " + savepoint);
  } catch (const SqliteError&) {
    // SQLite rolls the whole transaction back itself on some errors, such as a full disk. The
    // savepoint is then gone and a plain ROLLBACK would fail too, hence the check.
    if (outermost && c.in_transaction()) c.execute("ROLLBACK");
  }
}

// A reader's snapshot transaction, when it is not inside one already.
bool begin_snapshot(SqliteConnection& c) {
  // False tells the caller that the transaction belongs to someone else and must not be ended by
  // it.
  if (c.in_transaction()) return false;
  c.execute("BEGIN DEFERRED");
  return true;
}

}  // namespace

// ---- DbConnection ----

DbConnection::DbConnection(SqliteConnection conn, std::string name) : conn_(std::move(conn)), name_(std::move(name)) {}

// Called from post() on worker threads; the static logger is shared by the connections, and C++
// makes its first construction thread-safe.
void DbConnection::log_cleanup_failure(const char* what) const {
  static const Logger log("morv.db");
  log.warning("Database clean-up on {} failed: {}", name_, what);
}

// The join must be explicit: the pool's own destructor stops it first, which would drop queued
// statements and clean-ups. It blocks the destroying thread until the queue is empty.
DbConnection::~DbConnection() {
  post([](SqliteConnection& c) { c.close(); });
  thread_.join();
}

async::Task<void> DbConnection::execute(std::string sql, SqlParams params) {
  auto work = [sql = std::move(sql), params = std::move(params)](SqliteConnection& c) { c.execute(sql, params); };
  co_await run(std::move(work));
}

// All rows go in one hop, with no transaction of their own. If a row throws, the later ones are
// not run and the earlier ones stay, unless the caller's transaction is rolled back.
async::Task<void> DbConnection::execute_many(std::string sql, std::vector<SqlParams> rows) {
  auto work = [sql = std::move(sql), rows = std::move(rows)](SqliteConnection& c) {
    for (const auto& params : rows) c.execute(sql, params);
  };
  co_await run(std::move(work));
}

async::Task<std::vector<SqlRow>> DbConnection::execute_fetchall(std::string sql, SqlParams params) {
  auto work = [sql = std::move(sql), params = std::move(params)](SqliteConnection& c) {
    return c.fetch_all(sql, params);
  };
  auto rows = co_await run(std::move(work));
  co_return rows;
}

async::Task<std::optional<SqlRow>> DbConnection::execute_fetchone(std::string sql, SqlParams params) {
  auto work = [sql = std::move(sql), params = std::move(params)](SqliteConnection& c) {
    return c.fetch_one(sql, params);
  };
  auto row = co_await run(std::move(work));
  co_return row;
}

async::Task<void> DbConnection::execute_script(std::string sql) {
  auto work = [sql = std::move(sql)](SqliteConnection& c) { c.execute_script(sql); };
  co_await run(std::move(work));
}

// Unlike the close posted by the destructor, this one is awaited. The worker thread itself lives
// on until the destructor joins it.
async::Task<void> DbConnection::close() {
  auto work = [](SqliteConnection& c) { c.close(); };
  co_await run(std::move(work));
}

// ---- scopes ----

DBWrapper2::Writer::Writer(DBWrapper2* db, std::string savepoint, async::Mutex::Guard lock)
    : Scope(db, db->writer_conn_.get()), savepoint_(std::move(savepoint)), lock_(std::move(lock)) {}

// Scopes are moved out of the coroutines that open them. The source loses its connection, its lock
// and its open flag, so its destructor queues no roll-back for a savepoint that is still in use.
DBWrapper2::Writer::Writer(Writer&& o) noexcept
    : Scope(std::move(o)),
      savepoint_(std::move(o.savepoint_)),
      lock_(std::move(o.lock_)),
      open_(std::exchange(o.open_, false)) {}

DBWrapper2::Writer::~Writer() {
  // A joined scope has an empty savepoint and undoes nothing: its statements stand or fall with
  // the writer it joined. The lambda copies the name and the outermost flag because this object is
  // gone when it runs.
  if (open_ && conn_ && !savepoint_.empty()) {
    // Queued behind this scope's statements and ahead of the next holder's,
    // whose statements can only be asked for once the lock below is free.
    conn_->post([savepoint = savepoint_, outermost = outermost()](SqliteConnection& c) {
      roll_back_savepoint(c, savepoint, outermost);
    });
  }
  // lock_ releases the write lock, if this scope holds it.
}

async::Task<void> DBWrapper2::Writer::commit() {
  if (!open_) throw std::logic_error("writer scope has already ended");
  // Ended from here on: whatever the release does, it does on the
  // connection's thread, including the roll-back when it fails.
  open_ = false;
  // For a joined scope commit() only marks the end; the writer it joined still decides about the
  // rows.
  if (!savepoint_.empty()) {
    auto work = [savepoint = savepoint_, outermost = outermost()](SqliteConnection& c) {
      try {
        c.execute("RELEASE " + savepoint);
      } catch (const SqliteError&) {
        // A failed outermost RELEASE, for example on a busy database, leaves the transaction open.
        // Undoing it in the same job keeps other statements from slipping in between.
        roll_back_savepoint(c, savepoint, outermost);
        throw;
      }
    };
    co_await conn_->run(std::move(work));
  }
  // Reached only when the release succeeded. If it throws, the lock is freed by the scope's
  // destructor, after the roll-back has run.
  lock_.unlock();
}

DBWrapper2::Reader::Reader(Reader&& o) noexcept
    : Scope(std::move(o)), borrowed_(std::exchange(o.borrowed_, false)), began_(std::exchange(o.began_, false)) {}

// A moved-from scope has no connection and does nothing. The roll-back is queued only by the scope
// that began the snapshot, so a reader inside a held transaction leaves that transaction alone.
DBWrapper2::Reader::~Reader() {
  if (!conn_) return;
  if (began_) {
    conn_->post([](SqliteConnection& c) {
      if (c.in_transaction()) c.execute("ROLLBACK");
    });
  }
  if (borrowed_) db_->return_reader(conn_);
}

// ---- DBWrapper2 ----

DBWrapper2::DBWrapper2(int db_version, std::shared_ptr<SqlTraceLog> trace)
    : db_version_(db_version), trace_(std::move(trace)) {}

// Members go in reverse order: first the readers, then the writer, each waiting for its queued
// statements.
DBWrapper2::~DBWrapper2() = default;

namespace {

std::unique_ptr<DbConnection> open_connection(const std::string& database, bool uri,
                                              const std::shared_ptr<SqlTraceLog>& trace, const std::string& name) {
  SqliteConnection conn(database, uri);
  if (trace) conn.set_trace(trace, name);
  return std::make_unique<DbConnection>(std::move(conn), name);
}

}  // namespace

async::Task<std::unique_ptr<DBWrapper2>> DBWrapper2::create(std::string database, DbOptions options) {
  // Modes and reader count are checked before the trace log or a connection is opened, so bad
  // options touch no file.
  const std::string journal_mode =
      checked_keyword(options.journal_mode, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"}, "journal mode");
  std::optional<std::string> synchronous;
  if (options.synchronous)
    synchronous = checked_keyword(*options.synchronous, {"OFF", "NORMAL", "FULL", "EXTRA", "0", "1", "2", "3"},
                                  "synchronous mode");
  // Zero is allowed; reader scopes then throw until add_connection() supplies a connection.
  if (options.reader_count < 0) throw std::invalid_argument("reader count must not be negative");

  std::shared_ptr<SqlTraceLog> trace;
  if (options.log_path) trace = std::make_shared<SqlTraceLog>(*options.log_path);
  std::unique_ptr<DBWrapper2> db(new DBWrapper2(options.db_version, trace));

  // The writer comes first because WAL mode is stored in the database file, where the readers
  // opened later find it.
  db->writer_conn_ = open_connection(database, options.uri, trace, "writer");
  std::string setup = "PRAGMA journal_mode=" + journal_mode + ";";
  if (synchronous) setup += "PRAGMA synchronous=" + *synchronous + ";";
  // SQLite keeps this setting per connection, and only the writer changes rows.
  setup += options.foreign_keys ? "PRAGMA foreign_keys=ON;" : "PRAGMA foreign_keys=OFF;";
  co_await db->writer_conn_->execute_script(setup);

  for (int i = 0; i < options.reader_count; ++i) {
    auto reader = open_connection(database, options.uri, trace, "reader-" + std::to_string(i));
    co_await reader->execute_script(std::string(kQueryOnly));
    // The queue holds plain pointers. They stay valid when readers_ grows, since the vector moves
    // the unique_ptrs and not the connections.
    db->idle_readers_.push(reader.get());
    db->readers_.push_back(std::move(reader));
  }
  co_return db;
}

// Names go on from the pool's size: after four readers the next is "reader-4". The connection
// joins the idle queue only once it is query-only, so no borrower can write through it.
async::Task<void> DBWrapper2::add_connection(SqliteConnection conn) {
  if (closed_) throw std::logic_error("database is closed");
  if (trace_) conn.set_trace(trace_, "reader-" + std::to_string(readers_.size()));
  auto reader = std::make_unique<DbConnection>(std::move(conn), "reader-" + std::to_string(readers_.size()));
  co_await reader->execute_script(std::string(kQueryOnly));
  idle_readers_.push(reader.get());
  readers_.push_back(std::move(reader));
}

// A SAVEPOINT outside a transaction starts one, which is why the outermost scope needs no BEGIN
// and its RELEASE commits.
async::Task<DBWrapper2::Writer> DBWrapper2::open_savepoint(async::Mutex::Guard lock) {
  // The scope exists before its SAVEPOINT is asked for, so that a failure or
  // cancellation from here on queues the matching roll-back.
  Writer w(this, "s" + std::to_string(savepoint_counter_++), std::move(lock));
  std::string sql = "SAVEPOINT " + w.savepoint_;
  co_await w.conn_->execute(std::move(sql));
  co_return std::move(w);
}

async::Task<DBWrapper2::Writer> DBWrapper2::writer() {
  if (closed_) throw std::logic_error("database is closed");
  async::Mutex::Guard lock = co_await write_lock_.lock();
  Writer w = co_await open_savepoint(std::move(lock));
  co_return std::move(w);
}

// The empty guard makes outermost() false. End the nested scope before `held`: releasing s0 also
// removes an s1 inside it, and a later RELEASE of s1 would fail.
async::Task<DBWrapper2::Writer> DBWrapper2::writer(Writer& held) {
  if (held.db_ != this || !held.open_) throw std::logic_error("nested writer needs an open writer of this database");
  Writer w = co_await open_savepoint(async::Mutex::Guard());
  co_return std::move(w);
}

async::Task<DBWrapper2::Writer> DBWrapper2::writer_maybe_transaction(Writer* held) {
  // A held writer that has ended, or belongs to another database, is not joined; the call falls
  // through to a new transaction, which waits for the lock.
  if (held && held->db_ == this && held->open_) co_return Writer(this, std::string(), async::Mutex::Guard());
  Writer w = co_await writer();
  co_return std::move(w);
}

async::Task<DBWrapper2::Reader> DBWrapper2::reader_no_transaction(const Scope* held) {
  if (readers_.empty()) throw std::logic_error("database has no reader connections");
  // Not marked as borrowed, or the destructor would put a held connection, perhaps the writer's,
  // into the idle pool.
  if (held && held->db_ == this && held->conn_) co_return Reader(this, held->conn_, false);
  std::optional<DbConnection*> conn = co_await idle_readers_.pop();
  // The pop yields nothing once close() has closed the queue.
  if (!conn) throw std::logic_error("database is closed");
  co_return Reader(this, *conn, true);
}

async::Task<DBWrapper2::Reader> DBWrapper2::reader(const Scope* held) {
  Reader r = co_await reader_no_transaction(held);
  // Should this be cancelled before the answer comes, a borrowed reader is
  // cleaned on its return and a held one when its own scope returns it.
  const bool began = co_await r.conn_->run(begin_snapshot);
  // Stays false on a held writer with its savepoint open, since begin_snapshot() finds a
  // transaction there.
  r.began_ = began;
  co_return std::move(r);
}

void DBWrapper2::return_reader(DbConnection* conn) {
  // Whatever the borrower left open ends before the next borrower's work.
  conn->post([](SqliteConnection& c) {
    if (c.in_transaction()) c.execute("ROLLBACK");
  });
  idle_readers_.push(conn);
}

async::Task<void> DBWrapper2::close() {
  if (closed_) co_return;
  // Popped readers are not put back, so no new borrower gets one while the rest are awaited. A
  // task that still holds a reader or writer scope must not call this, as it would wait for
  // itself.
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    std::optional<DbConnection*> returned = co_await idle_readers_.pop();
    (void)returned;
  }
  async::Mutex::Guard lock = co_await write_lock_.lock();
  closed_ = true;
  idle_readers_.close();
  for (auto& reader : readers_) co_await reader->close();
  co_await writer_conn_->close();
  trace_.reset();
}

std::unique_ptr<DbConnection> manage_connection(const std::string& database, bool uri,
                                                const std::optional<std::string>& log_path, const std::string& name) {
  std::shared_ptr<SqlTraceLog> trace;
  if (log_path) trace = std::make_shared<SqlTraceLog>(*log_path);
  return open_connection(database, uri, trace, name);
}

// The inner call picks the overload for SqliteConnection and runs on the worker thread; it is not
// a recursion.
async::Task<int> lookup_db_version(DbConnection& conn) {
  auto work = [](SqliteConnection& c) { return lookup_db_version(c); };
  const int version = co_await conn.run(std::move(work));
  co_return version;
}

async::Task<void> set_db_version_async(DbConnection& conn, int version) {
  auto work = [version](SqliteConnection& c) { set_db_version(c, version); };
  co_await conn.run(std::move(work));
}

}  // namespace morv
