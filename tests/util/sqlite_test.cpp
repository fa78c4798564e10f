/*
 * Checks the SQLite wrapper against real database files in temporary directories: values bound and
 * read back, errors, the stored schema version, the synchronous setting, statement tracing and the
 * parameter limit. Statements go through execute or the fetch calls with positional parameters,
 * and failures surface as SqliteError.
 */
#include "morv/util/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace morv {
namespace {

using ::morv::testing::TempDir;

namespace fs = std::filesystem;

TEST(Sqlite, ValuesRoundTripByPositionAndName) {
  TempDir dir;
  SqliteConnection db(dir.file("values.sqlite"));
  db.execute("CREATE TABLE t(n, i, r, s, b, e)");
  // The zero byte tests that blobs are bound by length. The text value below has one too, with its
  // length of 7 given so that the string does not end at it.
  const Bytes blob{0x00, 0xff, 0x10};
  db.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
             {SqlValue{}, SqlValue{std::int64_t{-9223372036854775807 - 1}}, SqlValue{2.5},
              SqlValue{std::string("zunt\0ok", 7)}, SqlValue{blob}, SqlValue{Bytes{}}});
  const auto row = db.fetch_one("SELECT * FROM t");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->is_null("n"));
  // Positions count from zero, so 1 is column i. The value is the smallest 64-bit integer, written
  // as a subtraction because its magnitude does not fit a signed literal.
  EXPECT_EQ(row->get_int(std::size_t{1}), -9223372036854775807 - 1);
  EXPECT_EQ(std::get<double>((*row)["r"]), 2.5);
  EXPECT_EQ(row->get_text("s"), std::string("zunt\0ok", 7));
  EXPECT_EQ(row->get_blob("b"), blob);
  EXPECT_EQ(row->get_blob("e"), Bytes{});  // an empty blob stays a blob
  EXPECT_THROW((*row)["missing"], std::out_of_range);
  // Reading a column as the wrong type throws; text is not converted to a number.
  EXPECT_THROW(row->get_int("s"), std::bad_variant_access);

  // No matching row gives an empty result, not an error.
  EXPECT_FALSE(db.fetch_one("SELECT * FROM t WHERE i = ?", {SqlValue{std::int64_t{1}}}));
  EXPECT_EQ(db.fetch_all("SELECT 1 UNION ALL SELECT 2").size(), 2u);
}

TEST(Sqlite, MisuseFailsWithSqliteError) {
  TempDir dir;
  SqliteConnection db(dir.file("misuse.sqlite"));
  db.execute("CREATE TABLE t(x)");
  struct Case {
    std::string name, sql;
    SqlParams params;
  } cases[] = {
      {"syntax error", "SELEC 1", {}},
      {"missing table", "SELECT * FROM nowhere", {}},
      {"too few parameters", "INSERT INTO t VALUES (?)", {}},
      {"too many parameters", "INSERT INTO t VALUES (?)", {SqlValue{std::int64_t{1}}, SqlValue{std::int64_t{2}}}},
      {"a second statement", "SELECT 1; DROP TABLE t", {}},
      {"no statement", "  ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(db.execute(c.sql, c.params), SqliteError);
  }
  // The table survived the attempt to smuggle in a second statement.
  EXPECT_NO_THROW(db.execute("SELECT * FROM t"));
  // After close the object still exists, and using it must raise the same error type as the other
  // misuse.
  db.close();
  EXPECT_THROW(db.execute("SELECT 1"), SqliteError);
}

TEST(Sqlite, DatabaseVersion) {
  TempDir dir;
  struct Case {
    std::string name, setup;
    int want;
  } cases[] = {
      {"no table", "", 1},
      {"version 2", "CREATE TABLE database_version(version int); INSERT INTO database_version VALUES (2)", 2},
      {"version 1", "CREATE TABLE database_version(version int); INSERT INTO database_version VALUES (1)", 1},
      {"empty table", "CREATE TABLE database_version(version int)", 1},
      {"text, not a number", "CREATE TABLE database_version(version); INSERT INTO database_version VALUES ('x')", 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file; in a shared one the table made by an earlier case would still
    // be there.
    SqliteConnection db(dir.file("v" + std::to_string(i++) + ".sqlite"));
    if (!c.setup.empty()) db.execute_script(c.setup);
    // A missing table, an empty table and a version that is not a number all fall back to 1.
    EXPECT_EQ(lookup_db_version(db), c.want);
  }
  SqliteConnection db(dir.file("set.sqlite"));
  set_db_version(db, 2);
  EXPECT_FALSE(db.in_transaction());
  // A second connection sees the new version only if the first has committed it.
  SqliteConnection again(dir.file("set.sqlite"));
  EXPECT_EQ(lookup_db_version(again), 2);
}

TEST(Sqlite, SynchronousModeForSetting) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"on", "NORMAL"}, {"off", "OFF"}, {"full", "FULL"}, {"auto", "FULL"}, {"", "FULL"}, {"ON", "FULL"},
  };
  // Matching is exact and case-sensitive: ON, auto and the empty string are not recognised as on,
  // and get FULL.
  for (auto [setting, mode] : cases) EXPECT_EQ(db_synchronous_on(setting), mode) << setting;
}

TEST(Sqlite, TraceLogsStatementsWithoutTheirValues) {
  TempDir dir;
  const std::string log_path = dir.file("sql.log");
  auto log = std::make_shared<SqlTraceLog>(log_path);
  SqliteConnection db(dir.file("trace.sqlite"));
  db.set_trace(log, "writer");
  db.execute("CREATE TABLE t(x)");
  db.execute("INSERT INTO t VALUES (?)", {SqlValue{std::string("secret-address")}});
  // Clearing the trace stops the logging, so the SELECT after it must not add a third line.
  db.set_trace(nullptr, "");
  db.execute("SELECT * FROM t");

  // The log object is still alive here, so its lines must reach the file as they are written, not
  // when it is destroyed.
  std::ifstream in(log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // A time with six decimals, the connection's name, then the statement. The group captures the
  // SQL with its placeholder, where the bound text must not appear.
  const std::regex time_name(R"(^\d\d:\d\d:\d\d\.\d{6} writer (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, time_name)) << lines[0];
  EXPECT_EQ(m[1], "CREATE TABLE t(x)");
  ASSERT_TRUE(std::regex_match(lines[1], m, time_name)) << lines[1];
  EXPECT_EQ(m[1], "INSERT INTO t VALUES (?)");

  // An empty name leaves out its space as well.
  EXPECT_EQ(sql_trace_line("01:02:03.000004", "", "SELECT 1"), "01:02:03.000004 SELECT 1");
}

TEST(Sqlite, VariableLimitFollowsTheLibrary) {
  EXPECT_TRUE(SQLITE_MAX_VARIABLE_NUMBER == 32700 || SQLITE_MAX_VARIABLE_NUMBER == 900);
  TempDir dir;
  SqliteConnection db(dir.file("limit.sqlite"));
  std::string sql = "SELECT 1 WHERE 1 IN (?";
  SqlParams params{SqlValue{std::int64_t{0}}};
  // Starts at 1 because the string and the list already hold one entry each. With a limit of 900
  // that makes 900 placeholders bound to 0 to 899; 1 is among them, so a row comes back.
  for (int i = 1; i < SQLITE_MAX_VARIABLE_NUMBER; ++i) {
    sql += ",?";
    params.emplace_back(std::int64_t{i});
  }
  sql += ")";
  EXPECT_TRUE(db.fetch_one(sql, params));
}

}  // namespace
}  // namespace morv
