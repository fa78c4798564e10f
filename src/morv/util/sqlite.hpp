#pragma once
// One SQLite connection with prepared, parameter-bound statements and rows
// readable by column name, plus the small database helpers every store uses
// (version table, synchronous-mode mapping, SQL trace log). The asynchronous
// access layer (db_wrapper.hpp) runs these connections on threads of their
// own; nothing here knows about the event loop.
//
// Thread safety: a SqliteConnection is used by one thread at a time (it may
// move between threads). SqlTraceLog is thread-safe. The free functions are
// thread-safe for distinct connections.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "morv/util/hex.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace morv {

// An SQLite failure; `code()` is SQLite's extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A value bound to a statement or read from a row: NULL, INTEGER, REAL, TEXT
// or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
using SqlParams = std::vector<SqlValue>;

// One result row. Columns are read by position or by name; a missing column
// or a value of another type throws std::out_of_range or std::bad_variant_access.
class SqlRow {
 public:
  SqlRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const SqlValue& operator[](std::size_t column) const { return values_.at(column); }
  const SqlValue& operator[](std::string_view column) const;

  template <class Column>
  bool is_null(Column c) const {
    return std::holds_alternative<std::monostate>((*this)[c]);
  }
  template <class Column>
  std::int64_t get_int(Column c) const {
    return std::get<std::int64_t>((*this)[c]);
  }
  template <class Column>
  const std::string& get_text(Column c) const {
    return std::get<std::string>((*this)[c]);
  }
  template <class Column>
  const Bytes& get_blob(Column c) const {
    return std::get<Bytes>((*this)[c]);
  }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

// An append-only log of executed SQL, shared by the connections of a
// database: one line "{time} {name} {sql}" per statement, the time local as
// hours:minutes:seconds with six-digit microseconds. Statements are logged
// as written, with their parameters as placeholders, so bound values (keys,
// addresses, amounts) never reach the file.
class SqlTraceLog {
 public:
  // Opens `path` for appending; throws std::runtime_error when it cannot.
  explicit SqlTraceLog(const std::string& path);
  ~SqlTraceLog();
  SqlTraceLog(const SqlTraceLog&) = delete;
  SqlTraceLog& operator=(const SqlTraceLog&) = delete;

  void write(std::string_view name, std::string_view sql);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The line a trace log writes, without its line end.
std::string sql_trace_line(std::string_view time, std::string_view name, std::string_view sql);

class SqliteConnection {
 public:
  // Opens (creating when missing) `database`, a file name or, with `uri`, an
  // SQLite URI. Throws SqliteError.
  explicit SqliteConnection(const std::string& database, bool uri = false);
  ~SqliteConnection();
  SqliteConnection(SqliteConnection&&) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) noexcept;

  // Runs one statement to its end. Parameters bind to "?" placeholders in
  // order; SQL text is never built from values.
  void execute(std::string_view sql, const SqlParams& params = {});
  std::vector<SqlRow> fetch_all(std::string_view sql, const SqlParams& params = {});
  // The first row, or nothing.
  std::optional<SqlRow> fetch_one(std::string_view sql, const SqlParams& params = {});
  // Runs several statements without parameters (schemas, pragmas).
  void execute_script(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // Whether a transaction (or savepoint) is open.
  bool in_transaction() const;

  // Traces every statement to `log` under `name` (no tracing when null).
  void set_trace(std::shared_ptr<SqlTraceLog> log, std::string name);

  void close();
  bool is_open() const { return db_ != nullptr; }

 private:
  struct Trace {
    std::shared_ptr<SqlTraceLog> log;
    std::string name;
  };
  sqlite3_stmt* prepare(std::string_view sql);
  void bind(sqlite3_stmt* stmt, const SqlParams& params);
  [[noreturn]] void fail(int rc, std::string_view what) const;
  static int on_trace(unsigned type, void* context, void* stmt, void* text);

  sqlite3* db_ = nullptr;
  // Prepared statements by SQL text, kept until the connection closes; the
  // cache is dropped whole when it grows past a bound (SQL built with a
  // varying number of placeholders would otherwise grow it without end).
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  std::unique_ptr<Trace> trace_;  // stable address for SQLite's callback
};

// The largest number of "?" parameters one statement may carry: callers
// split long id lists for IN clauses into chunks of this size. 32700 from
// SQLite 3.32.0 on, 900 before.
extern const int SQLITE_MAX_VARIABLE_NUMBER;
// The largest integer SQLite stores.
inline constexpr std::int64_t SQLITE_INT_MAX = 9223372036854775807;

// 2 when the table `database_version` exists and its first row holds 2;
// otherwise (also when reading it fails) 1.
int lookup_db_version(SqliteConnection& conn);
// Creates the table `database_version` and records `version` in it.
void set_db_version(SqliteConnection& conn, int version);

// The SQLite synchronous mode for a `db_sync` setting: "on" gives "NORMAL",
// "off" gives "OFF", anything else ("full", "auto", ...) gives "FULL".
std::string db_synchronous_on(std::string_view setting);

}  // namespace morv
