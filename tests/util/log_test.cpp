// Log lines, the shared rotating file, level set-up and the log helpers.

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "morv/util/log.hpp"
#include "morv/util/log_filters.hpp"
#include "morv/util/log_format.hpp"
#include "morv/util/log_handlers.hpp"
#include "morv/util/log_setup.hpp"
#include "support/temp_dir.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Returns a log file's lines without their newlines, unpacking it first if the name ends in .gz,
// so tests can treat live files and compressed backups alike. A file that cannot be opened as
// plain text gives no lines.
std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  if (p.extension() == ".gz") {
    gzFile f = ::gzopen(p.c_str(), "rb");
    std::string all;
    char buf[4096];
    int n;
    while ((n = ::gzread(f, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    ::gzclose(f);
    std::stringstream s(all);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    return lines;
  }
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(LogFormat, LinesMatchTheFormatExactly) {
  struct Case {
    std::string_view service;
    std::string_view logger;
    LogLevel level;
    std::string_view rest;  // everything after the time
  } cases[] = {
      {"wallet", "morv.wallet", LogLevel::INFO,
       " wallet morv.wallet                : INFO     hello"},
      {"full_node", "morv.full_node.full_node", LogLevel::WARNING,
       " full_node morv.full_node.full_node: WARNING  hello"},
      {"daemon", "a", LogLevel::CRITICAL, " daemon a                          : CRITICAL hello"},
      {"a_service_name_longer_than_33_chars", "x", LogLevel::DEBUG,
       " a_service_name_longer_than_33_chars x: DEBUG    hello"},
      {"farmer", "a.logger.name.that.is.wider.than.its.column", LogLevel::ERROR,
       " farmer a.logger.name.that.is.wider.than.its.column: ERROR    hello"},
  };
  // The time ends in 42 ms, which must be printed as .042. The date and hour are matched by shape
  // alone, so the test does not depend on the time zone.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000042));
  const std::regex time_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.042)");
  for (const auto& c : cases) {
    LogRecord r{c.logger, c.level, "hello", t};
    const std::string line = format_log_line(c.service, r);
    // The time takes 23 characters, as in 2023-11-14T22:13:20.042; this guard has to stop the test
    // before substr is called on a shorter line.
    ASSERT_GE(line.size(), 23u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 23), time_re)) << line;
    EXPECT_EQ(line.substr(23), c.rest);
  }
  // For the service "wallet" the logger column is 27 wide.
  EXPECT_EQ(kLogNameColumns - std::string_view("wallet").size(), 27u);
  LogRecord r{"x", LogLevel::ERROR, "m", t};
  // The level is padded to eight characters inside the colour codes, so the escape bytes do not
  // upset the column.
  EXPECT_NE(format_log_line("s", r, true).find("\x1b[31mERROR   \x1b[0m m"), std::string::npos);
}

// Each child opens its own handler on the same path, so the two share no memory and have to agree
// on writes and rotations through the file system.
TEST(RotatingFile, TwoProcessesLoseNoLineAcrossRotations) {
  TempDir dir;
  const fs::path log = dir.path() / "log" / "debug.log";
  constexpr int kLinesPerWriter = 400;
  // Small files and enough backups to keep every line.
  constexpr std::uint64_t kMaxBytes = 4096;
  // The 800 lines come to about 12.5 KB, or four files of 4096 bytes, so 100 backups leave no
  // reason for a line to be dropped by rotation.
  constexpr unsigned kBackups = 100;
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      RotatingFileLogHandler h("svc", log, kMaxBytes, kBackups, false);
      // Leaves by _exit so that the child does not go on to run the rest of the test program.
      for (int i = 0; i < kLinesPerWriter; ++i) h.append_line(fmt::format("writer{} line{}", w, i));
      ::_exit(0);
    }
  }
  for (pid_t p : writers) {
    int status = 0;
    ::waitpid(p, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  // A multiset, so that a line written twice is noticed as well as one that is lost.
  std::multiset<std::string> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(log.parent_path())) {
    // The lock file sits beside the logs but holds no log lines.
    if (entry.path().extension() == ".lock") continue;
    ++files;
    EXPECT_LE(fs::file_size(entry.path()), kMaxBytes) << entry.path();
    for (auto& l : read_lines(entry.path())) seen.insert(l);
  }
  // More than two files prove that rotation really took place while both processes were writing.
  EXPECT_GT(files, 2);
  EXPECT_EQ(seen.size(), 2u * kLinesPerWriter);
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kLinesPerWriter; ++i)
      EXPECT_EQ(seen.count(fmt::format("writer{} line{}", w, i)), 1u) << w << " " << i;
}

TEST(RotatingFile, GzipKeepsTheNewestBackups) {
  TempDir dir;
  const fs::path log = dir.path() / "debug.log";
  // A line is 60 characters plus a newline. Two would need 122 bytes, over the limit of 100, so
  // every line after the first causes a rotation and each file holds one line.
  RotatingFileLogHandler h("svc", log, 100, 2, true);
  for (int i = 0; i < 10; ++i) h.append_line(fmt::format("{:-<60}", i));
  EXPECT_EQ(read_lines(log), std::vector<std::string>{fmt::format("{:-<60}", 9)});
  EXPECT_EQ(read_lines(dir.path() / "debug.log.1.gz"),
            std::vector<std::string>{fmt::format("{:-<60}", 8)});
  EXPECT_EQ(read_lines(dir.path() / "debug.log.2.gz"),
            std::vector<std::string>{fmt::format("{:-<60}", 7)});
  EXPECT_FALSE(fs::exists(dir.path() / "debug.log.3.gz"));
  EXPECT_FALSE(fs::exists(dir.path() / "debug.log.1"));
}

TEST(LogSetup, FileOutputLevelsAndInvalidLevel) {
  TempDir dir;
  YAML::Node block = YAML::Load("log_stdout: false\nlog_level: INFO\nlog_filename: log/x.log\n");
  // The relative file name is resolved against the directory given here, and the missing log
  // folder is created.
  initialize_logging("wallet", block, dir.path());
  const Logger log("morv.wallet.test");
  log.debug("hidden");
  log.info("shown {}", 1);
  EXPECT_EQ(overall_log_level(), LogLevel::INFO);

  YAML::Node bad = YAML::Load("log_stdout: false\nlog_level: LOUD\nlog_filename: log/y.log\n");
  // Setting up again replaces the earlier handler; the logger made before it follows along and now
  // writes to y.log.
  initialize_logging("wallet", bad, dir.path());
  log.info("hidden at WARNING");
  log.warning("kept");

  auto x = read_lines(dir.path() / "log" / "x.log");
  // One line proves both that the debug message was filtered at INFO and that nothing written
  // after the second set-up reached this file.
  ASSERT_EQ(x.size(), 1u);
  EXPECT_NE(x[0].find(" wallet morv.wallet.test           : INFO     shown 1"), std::string::npos);
  auto y = read_lines(dir.path() / "log" / "y.log");
  // The complaint about LOUD comes first, through the new handler itself, so set-up reports a bad
  // level in the log and carries on at WARNING.
  ASSERT_EQ(y.size(), 2u);
  EXPECT_NE(y[0].find("ERROR    Handler <RotatingFileHandler " +
                      (dir.path() / "log" / "y.log").string() +
                      ">: Invalid log level 'LOUD' found in wallet config. Defaulting to: "
                      "WARNING. Error: "),
            std::string::npos)
      << y[0];
  EXPECT_NE(y[1].find("WARNING  kept"), std::string::npos);

  // At DEBUG the SQLite layer's logger stays at INFO.
  initialize_logging("wallet", YAML::Load("log_stdout: false\nlog_level: DEBUG\nlog_filename: "
                                          "log/z.log\n"),
                     dir.path());
  EXPECT_FALSE(Logger(kSqliteLoggerName).is_enabled_for(LogLevel::DEBUG));
  EXPECT_TRUE(Logger("other").is_enabled_for(LogLevel::DEBUG));
  // The logging set-up is shared by the whole process, so the file handler is dropped before later
  // tests run and the directory is removed.
  set_log_handlers({}, LogLevel::WARNING);
}

TEST(LogSetup, BetaBlock) {
  YAML::Node b = get_beta_logging_config();
  EXPECT_EQ(b["log_level"].as<std::string>(), "DEBUG");
  EXPECT_EQ(b["log_maxfilesrotation"].as<int>(), 100);
  // That is 100 * 1024 * 1024 bytes, or 100 MiB per file.
  EXPECT_EQ(b["log_maxbytesrotation"].as<long>(), 104857600);
  EXPECT_TRUE(b["log_use_gzip"].as<bool>());
  EXPECT_NE(b["log_filename"].as<std::string>().find("/morv-blockchain/beta.log"),
            std::string::npos);
}

TEST(TimedDuplicateFilter, HoldsBackRepeatsWithinTheWindow) {
  double now = 0;
  // The clock is passed in and reads now by reference, so the loop below moves time by assignment
  // and nothing sleeps.
  TimedDuplicateFilter f("Banning", 600, [&now] { return now; });
  auto rec = [](std::string_view m) { return LogRecord{"x", LogLevel::INFO, m, {}}; };
  // A repeat passes when more than 600 seconds have gone by since the window began: 600 exactly is
  // held back, 600.5 passes and starts a new window. So 700 is too early and 1201, which is 600.5
  // later, passes. Messages that do not begin with the prefix are unaffected.
  struct Step {
    double at;
    std::string_view message;
    bool passes;
  } steps[] = {
      {0, "Banning 1.2.3.4", false},  // the window starts with the filter
      {10, "Other message", true},
      {10, "not Banning at start", true},
      {600, "Banning 1.2.3.4", false},
      {600.5, "Banning 5.6.7.8", true},
      {700, "Banning again", false},
      {1201, "Banning later", true},
  };
  for (const auto& s : steps) {
    now = s.at;
    EXPECT_EQ(f.allow(rec(s.message)), s.passes) << s.at << " " << s.message;
  }
}

TEST(LogExceptions, LogsAndPassesOnOrConsumes) {
  struct Capture : LogHandler {
    std::vector<std::string> lines;
    // The text is copied into a string of its own, since a record's message need not outlive the
    // call.
    void emit(const LogRecord& r) override { lines.emplace_back(r.message); }
    std::string describe() const override { return "capture"; }
  };
  auto cap = std::make_shared<Capture>();
  set_log_handlers({cap}, LogLevel::DEBUG);
  const Logger log("test.exceptions");
  // By default the exception is logged and then passed on to the caller.
  EXPECT_THROW(log_exceptions(log, [] { throw std::runtime_error("bad"); }), std::runtime_error);
  log_exceptions(
      log,
      [] {
        try {
          throw std::out_of_range("inner");
        } catch (...) {
          // Wraps the inner exception in the outer one, to check that the log names the cause as
          // well.
          std::throw_with_nested(std::runtime_error("outer"));
        }
      },
      {.consume = true, .message = "While syncing"});
  // A callable that does not throw logs nothing, which is why two lines are expected below.
  log_exceptions(log, [] {});
  // Detaches the capture before its lines are examined, and leaves no handler behind for other
  // tests.
  set_log_handlers({}, LogLevel::WARNING);
  ASSERT_EQ(cap->lines.size(), 2u);
  EXPECT_EQ(cap->lines[0], "Caught exception: std::runtime_error: bad");
  EXPECT_EQ(cap->lines[1].rfind("While syncing: ", 0), 0u);
  // The type name before ": outer" is not checked, because throw_with_nested throws an unspecified
  // type derived from runtime_error.
  EXPECT_NE(cap->lines[1].find(": outer\n"), std::string::npos);
  EXPECT_NE(cap->lines[1].find("\n  caused by std::out_of_range: inner"), std::string::npos);
}

}  // namespace
}  // namespace morv
