/*
 * Runs SQL on one connection through a cache of prepared statements and copies results into rows
 * that own their values. Both fetch methods take the same path: prepare finds or compiles the
 * statement, bind attaches the parameters, stepping reads the rows, and a scope guard resets the
 * statement for its next use. Scripts bypass the cache and go straight to sqlite3_exec. An
 * optional trace hook passes statement text to a log that connections can share, so its writes are
 * serialized by a mutex.
 */
#include "morv/util/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace morv {
namespace {

// How long a statement waits for a lock held by another connection before
// it fails with SQLITE_BUSY: long enough to ride out a checkpoint.
constexpr int kBusyTimeoutMs = 5000;
// Distinct SQL texts a connection keeps prepared before it drops them all.
constexpr std::size_t kStatementCacheLimit = 256;
// SQLite 3.32.0, from which a statement may carry 32766 parameters.
constexpr int kManyVariablesVersion = 3032000;

// Judges what follows the first statement: for "SELECT 1; " the rest is one space and passes,
// while a second statement or a trailing comment does not.
bool only_separators(std::string_view rest) {
  for (char c : rest)
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

// Depends on the library loaded at run time, not on the header compiled against. It is set during
// dynamic initialization, so static initializers in other files must not rely on it.
const int SQLITE_MAX_VARIABLE_NUMBER = sqlite3_libversion_number() >= kManyVariablesVersion ? 32700 : 900;

// ---- SqlRow ----

const SqlValue& SqlRow::operator[](std::string_view column) const {
  // The first match wins when a query returns two columns of the same name; the later one can be
  // read only by position.
  for (std::size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == column) return values_.at(i);
  throw std::out_of_range(fmt::format("no column named {}", column));
}

// ---- SqlTraceLog ----

struct SqlTraceLog::Impl {
  std::mutex mutex;
  std::FILE* file = nullptr;
};

SqlTraceLog::SqlTraceLog(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::fopen(path.c_str(), "a");
  if (!impl_->file) throw std::runtime_error(fmt::format("cannot open SQL trace log {}", path));
}

SqlTraceLog::~SqlTraceLog() {
  if (impl_->file) std::fclose(impl_->file);
}

std::string sql_trace_line(std::string_view time, std::string_view name, std::string_view sql) {
  if (name.empty()) return fmt::format("{} {}", time, sql);
  return fmt::format("{} {} {}", time, name, sql);
}

void SqlTraceLog::write(std::string_view name, std::string_view sql) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps the part below one second: 12,345,678 microseconds give 345678. The format
  // pads it, so 42 prints as 000042.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  std::tm local{};
  // The reentrant form is needed because threads can get here at the same time; the lock is taken
  // only later.
  localtime_r(&seconds, &local);
  char hms[16];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
  const std::string line = sql_trace_line(fmt::format("{}.{:06d}", hms, micros), name, sql) + "\n";
  // The line is already complete, so the lock covers just the write and the flush, and lines from
  // different connections do not mix.
  std::lock_guard lock(impl_->mutex);
  std::fwrite(line.data(), 1, line.size(), impl_->file);
  std::fflush(impl_->file);
}

// ---- SqliteConnection ----

SqliteConnection::SqliteConnection(const std::string& database, bool uri) {
  // One thread uses a connection at a time, so SQLite's own mutex is not needed.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (uri ? SQLITE_OPEN_URI : 0);
  const int rc = sqlite3_open_v2(database.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so it is read before the
    // close. The handle must be released here because a throwing constructor never reaches the
    // destructor.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc, fmt::format("cannot open database {}: {}", database, message));
  }
  // From here on errors carry detailed codes, such as SQLITE_CONSTRAINT_UNIQUE instead of plain
  // SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

SqliteConnection::~SqliteConnection() { close(); }

SqliteConnection::SqliteConnection(SqliteConnection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), statements_(std::move(o.statements_)), trace_(std::move(o.trace_)) {
  // A moved-from map has unspecified contents; clearing it ensures that the source does not
  // finalize statements now owned here.
  o.statements_.clear();
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    statements_ = std::move(o.statements_);
    o.statements_.clear();
    // Only the pointer moves. The Trace object keeps its address, which SQLite still holds as the
    // callback context.
    trace_ = std::move(o.trace_);
  }
  return *this;
}

// Statements are finalized first, and the trace is freed last because SQLite holds a raw pointer
// to it while the handle is open. A second call finds nothing left to release.
void SqliteConnection::close() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  trace_.reset();
}

void SqliteConnection::fail(int rc, std::string_view what) const {
  // The text is taken from the connection's latest error, so no other SQLite call may come between
  // the failure and this one.
  throw SqliteError(rc, fmt::format("{}: {}", what, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
}

// The cache owns the returned statement. The pointer is valid until close or until a later prepare
// empties the cache, so callers must not keep it.
sqlite3_stmt* SqliteConnection::prepare(std::string_view sql) {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "database connection is closed");
  const std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return it->second;
  // No cached statement is in the middle of a run here, since both fetch methods copy their
  // results and reset before returning.
  if (statements_.size() >= kStatementCacheLimit) {
    for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    &tail);
  if (rc != SQLITE_OK) fail(rc, "cannot prepare statement");
  // Empty text or a lone comment compiles without an error but yields no statement.
  if (!stmt) throw SqliteError(SQLITE_MISUSE, "no statement in SQL text");
  // The tail length is the end of the text minus the tail pointer: "SELECT 1; SELECT 2" has 18
  // characters, 9 are consumed and 9 remain. The statement is not cached yet, so it must be
  // finalized before the throw.
  if (!only_separators(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
    sqlite3_finalize(stmt);
    throw SqliteError(SQLITE_MISUSE, "more than one statement in SQL text");
  }
  statements_.emplace(key, stmt);
  return stmt;
}

void SqliteConnection::bind(sqlite3_stmt* stmt, const SqlParams& params) {
  // SQLite would run unbound parameters as NULL, so a wrong count is refused before anything is
  // bound.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt))
    throw SqliteError(SQLITE_RANGE, fmt::format("statement takes {} parameters, {} given",
                                                sqlite3_bind_parameter_count(stmt), params.size()));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds at index 1.
    const int index = static_cast<int>(i) + 1;
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, index, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_STATIC means that SQLite keeps a pointer instead of a copy. The caller's
            // params must outlive the run, and the scope guard clears the bindings before the
            // fetch returns.
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            // A zero-length blob must still bind as a blob, not as NULL.
            static const std::uint8_t kNone = 0;
            return sqlite3_bind_blob64(stmt, index, v.empty() ? &kNone : v.data(), v.size(), SQLITE_STATIC);
          }
        },
        params[i]);
    if (rc != SQLITE_OK) fail(rc, "cannot bind parameter");
  }
}

namespace {

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(stmt, i)};
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      // The text is fetched before its length because the fetch may convert the value to UTF-8,
      // and the byte count must describe the result. Copying by length keeps embedded NULs.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      // A zero-length blob comes back as a null pointer with length 0, which makes an empty Bytes,
      // distinct from NULL.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      return Bytes(data, data + sqlite3_column_bytes(stmt, i));
    }
    default: return std::monostate{};
  }
}

// Resets a statement and drops its bindings however the run ends.
struct StatementRun {
  sqlite3_stmt* stmt;
  ~StatementRun() {
    // Reset also ends the read that a partly stepped statement keeps open. Its return code only
    // repeats the failure of the last step, so it is ignored.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

std::vector<SqlRow> SqliteConnection::fetch_all(std::string_view sql, const SqlParams& params) {
  sqlite3_stmt* stmt = prepare(sql);
  // The guard stands before bind, so a failure halfway through the parameters also leaves the
  // cached statement cleared.
  StatementRun run{stmt};
  bind(stmt, params);
  std::vector<SqlRow> rows;
  std::shared_ptr<std::vector<std::string>> names;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc, "statement failed");
    const int columns = sqlite3_column_count(stmt);
    // Names are read after the first step, since SQLite may recompile the statement there when the
    // schema has changed. All rows share this one list.
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < columns; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
    }
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) values.push_back(column_value(stmt, i));
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

void SqliteConnection::execute(std::string_view sql, const SqlParams& params) { fetch_all(sql, params); }

std::optional<SqlRow> SqliteConnection::fetch_one(std::string_view sql, const SqlParams& params) {
  sqlite3_stmt* stmt = prepare(sql);
  StatementRun run{stmt};
  bind(stmt, params);
  // Steps only once; if more rows would follow, the guard's reset abandons them.
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail(rc, "statement failed");
  const int columns = sqlite3_column_count(stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<SqlValue> values;
  for (int i = 0; i < columns; ++i) {
    names->emplace_back(sqlite3_column_name(stmt, i));
    values.push_back(column_value(stmt, i));
  }
  return SqlRow(std::move(names), std::move(values));
}

void SqliteConnection::execute_script(std::string_view sql) {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "database connection is closed");
  // sqlite3_exec needs NUL-terminated text, which a string_view does not promise.
  const std::string text(sql);
  char* error = nullptr;
  // Execution stops at the first error. Earlier statements keep their effect unless the script or
  // the caller has a transaction open to roll back.
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(rc, fmt::format("script failed: {}", message));
  }
}

std::int64_t SqliteConnection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::int64_t SqliteConnection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

// Autocommit is off from BEGIN until the commit or rollback, so 0 means that a transaction is
// open.
bool SqliteConnection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void SqliteConnection::set_trace(std::shared_ptr<SqlTraceLog> log, std::string name) {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "database connection is closed");
  if (!log) {
    // The callback is unregistered before the Trace it points to is freed.
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    trace_.reset();
    return;
  }
  trace_ = std::make_unique<Trace>(Trace{std::move(log), std::move(name)});
  sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &SqliteConnection::on_trace, trace_.get());
}

int SqliteConnection::on_trace(unsigned type, void* context, void* /*stmt*/, void* text) {
  // The text is the statement as written (placeholders, not values).
  if (type == SQLITE_TRACE_STMT && context && text) {
    const auto* trace = static_cast<const Trace*>(context);
    trace->log->write(trace->name, static_cast<const char*>(text));
  }
  return 0;
}

// ---- helpers ----

int lookup_db_version(SqliteConnection& conn) {
  try {
    const auto row = conn.fetch_one("SELECT * FROM database_version");
    // The whole variant is compared, so a NULL or a text value gives 1 instead of throwing.
    if (row && row->size() > 0 && (*row)[0] == SqlValue{std::int64_t{2}}) return 2;
  } catch (const SqliteError&) {
    // No table, or no readable one: an old database.
  }
  return 1;
}

void set_db_version(SqliteConnection& conn, int version) {
  // Fails with SqliteError when the table already exists, so this can run only once per database.
  conn.execute("CREATE TABLE database_version(version int)");
  conn.execute("INSERT INTO database_version VALUES (?)", {SqlValue{std::int64_t{version}}});
}

// The match is exact and case-sensitive: "ON" gives "FULL".
std::string db_synchronous_on(std::string_view setting) {
  if (setting == "on") return "NORMAL";
  if (setting == "off") return "OFF";
  return "FULL";
}

}  // namespace morv
