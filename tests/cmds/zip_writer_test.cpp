// The zip writer and `beta prepare_submission`'s archive, read back by
// standard zip readers: Python's zipfile (names, contents, CRC check) and,
// where installed, `unzip -t`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmds/morv_runner.hpp"
#include "morv/cmds/zip_writer.hpp"
#include "morv/util/errors.hpp"
#include "support/temp_dir.hpp"

namespace morv::cmds::testing {
namespace {

namespace fs = std::filesystem;

// The program's path from PATH; empty when it is not installed.
fs::path find_program(const std::string& name) {
  // PATH may be unset; the null is replaced by an empty text, which yields no directories and so
  // an empty result.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    // An empty PATH entry is skipped, as it would turn the name into a path relative to the
    // current directory.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the caller goes on to read it.
  std::ofstream(p, std::ios::binary) << content;
}

// Each entry's name and content as the reader sees them, one "name=hex"
// line per entry in archive order, after its CRC check of every entry.
constexpr const char* kReadBack = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad entry " + bad)
    for info in z.infolist():
        print(info.filename + "=" + z.read(info).hex())
)";

// Two lower-case digits a byte, the form Python's bytes.hex() prints, so both sides compare as
// text. "a" (0x61) becomes "61".
std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes must be taken as unsigned: a negative char would index before the start of the
  // digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads back what a standard reader sees; empty text without a reader.
std::string read_back_zip(const fs::path& archive) {
  const fs::path python = find_program("python3");
  // Callers take empty text as a reason to skip their comparison, not as an empty archive.
  if (python.empty()) return "";
  const MorvRun run = run_program(python, {"-c", kReadBack, archive.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  // A second, independent reader. Its absence changes nothing in the result, while a complaint
  // from it fails the test.
  if (const fs::path unzip = find_program("unzip"); !unzip.empty()) {
    const MorvRun tested = run_program(unzip, {"-t", archive.string()});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  }
  return run.out;
}

TEST(ZipWriter, StandardReadersReadItBack) {
  morv::testing::TempDir dir;
  // Empty, small, compressible over several read chunks, and bytes that
  // do not compress; a directory and a name outside ASCII.
  std::string noise;
  // A fixed seed gives the same bytes in every run. The product wraps modulo 2^32, and the top
  // byte is used because the low bits of such a sequence repeat after short periods.
  std::uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1664525u + 1013904223u;
    noise += static_cast<char>(x >> 24);
  }
  std::string lines;
  // Seven different lines of 18 bytes repeated to 360000 bytes, which compress very well.
  for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i % 7) + " of the log\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"logs/empty.log", ""},
      {"logs/short.log", "one line\n"},
      {"logs/long.log", lines},
      {"noise.bin", noise},
      {"logs/caf\xc3\xa9.log", "accent\n"},
  };
  const fs::path archive = dir.path() / "out.zip";
  {
    // The writer lives in its own scope, so it is finished and destroyed before the archive is
    // measured and read.
    ZipWriter zip(archive);
    for (const auto& [name, content] : files) {
      write_file(dir.path() / "src" / name, content);
      zip.add(dir.path() / "src" / name, name);
    }
    fs::create_directories(dir.path() / "src" / "sub");
    zip.add(dir.path() / "src" / "sub", "sub");
    // The directory counts as an entry: five files and one directory make six.
    EXPECT_EQ(zip.entries(), files.size() + 1);
    zip.finish();
  }
  ASSERT_TRUE(fs::exists(archive));
  // The bound is 36000 + 200000 + 4096 = 240096 bytes. The repeated lines must shrink to about a
  // tenth, and the noise may hardly grow; the rest leaves room for headers and the small files.
  EXPECT_LT(fs::file_size(archive), lines.size() / 10 + noise.size() + 4096);
  std::string expected;
  // Entries are expected in the order they were added, since the reader prints them in archive
  // order.
  for (const auto& [name, content] : files) expected += name + "=" + hex_of(content) + "\n";
  // The reader sees a directory under its name with a slash added, and with no content.
  expected += "sub/=\n";
  const std::string seen = read_back_zip(archive);
  if (seen.empty()) GTEST_SKIP() << "no python3 to read the archive back";
  EXPECT_EQ(seen, expected);
}

TEST(ZipWriter, RefusesBadNamesAndRemovesAnUnfinishedArchive) {
  morv::testing::TempDir dir;
  write_file(dir.path() / "a.log", "a\n");
  const fs::path archive = dir.path() / "out.zip";
  {
    ZipWriter zip(archive);
    // An empty name, an absolute one and names that climb with ".." are refused, even where the
    // ".." follows a normal directory.
    for (const std::string name : {"", "/etc/passwd", "../a.log", "logs/../../a.log"}) {
      EXPECT_THROW(zip.add(dir.path() / "a.log", name), ValueError) << name;
    }
    // A missing source is a system error and not a bad name. The refused calls leave the writer
    // usable, as the next add shows.
    EXPECT_THROW(zip.add(dir.path() / "missing.log", "missing.log"), std::system_error);
    // Two dots inside a file name are no parent step, so the check must go by path components and
    // not by a search for "..".
    zip.add(dir.path() / "a.log", "a..b.log");
    EXPECT_TRUE(fs::exists(archive));
  }
  // The file existed while the writer was open. Without a call to finish(), its destructor deletes
  // the partial archive.
  EXPECT_FALSE(fs::exists(archive));
}

TEST(MorvBeta, PrepareSubmissionWritesTheLogsArchive) {
  MorvRoot r;
  ASSERT_EQ(r.morv({"init"}).status, 0);
  const fs::path beta = r.dir() / "beta";
  fs::create_directories(beta / "0.9.0");  // no logs
  const fs::path version = beta / "1.2.0";
  write_file(version / "plotting" / "plotting.log", "plotted\n");
  // Must stay out of both the printed list and the archive; the exact comparison at the end would
  // show it.
  write_file(version / "plotting" / ".hidden", "skipped\n");
  write_file(version / "morv-blockchain" / "debug.log", "synced\n");
  write_file(version / "morv-blockchain" / "debug.log.1", "older\n");
  ASSERT_EQ(r.morv({"beta", "enable", "-f", "-p", beta.string()}).status, 0);

  // The menu counts from 1 over two versions, so 3 is past its end. Choice 1 is valid but names
  // the version without logs, which is refused only after its directories are searched.
  const std::vector<std::tuple<std::string, std::string>> refused = {
      {"3\n", "Invalid choice: 3"},
      {"one\n", "Invalid choice: one"},
      {"1\n", "No logs files found in '" + (beta / "0.9.0" / "plotting").string() + "' and '" +
                   (beta / "0.9.0" / "morv-blockchain").string() + "'."},
  };
  for (const auto& [input, text] : refused) {
    const MorvRun run = r.morv({"beta", "prepare_submission"}, input);
    EXPECT_EQ(run.status, 1) << input;
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
  }
  // The refused run must not leave an archive or new directories behind in the chosen version.
  EXPECT_TRUE(fs::is_empty(beta / "0.9.0"));

  const MorvRun run = r.morv({"beta", "prepare_submission"}, "2\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Available versions:\n    [1] 0.9.0\n    [2] 1.2.0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nPreparing 'plotting' logs:\n  - plotting.log\n\nPreparing 'morv-blockchain' logs:\n"
                         "  - debug.log\n  - debug.log.1\n"),
            std::string::npos)
      << run.out;
  std::vector<fs::path> archives;
  // The archive is written into the version's own directory, beside the log directories it was
  // made from.
  for (const auto& entry : fs::directory_iterator(version)) {
    if (entry.path().extension() == ".zip") archives.push_back(entry.path());
  }
  ASSERT_EQ(archives.size(), 1u);
  const std::string name = archives[0].filename().string();
  // submission_<version>__MM_DD_YYYY__HH_MM_SS.zip
  EXPECT_TRUE(name.starts_with("submission_1.2.0__")) << name;
  // The time of the run is unknown, so only the length is compared. All date and time fields have
  // a fixed width, which lets any sample date serve.
  EXPECT_EQ(name.size(), std::string("submission_1.2.0__12_17_2026__19_30_00.zip").size()) << name;
  EXPECT_TRUE(run.out.ends_with("\nDone. You can find the prepared submission data in " + archives[0].string() + ".\n"))
      << run.out;
  const std::string seen = read_back_zip(archives[0]);
  if (seen.empty()) GTEST_SKIP() << "no python3 to read the archive back";
  // Entry names are relative to the version directory, with the plotting logs first and rotated
  // logs included.
  EXPECT_EQ(seen, "plotting/plotting.log=" + hex_of("plotted\n") + "\nmorv-blockchain/debug.log=" + hex_of("synced\n") +
                      "\nmorv-blockchain/debug.log.1=" + hex_of("older\n") + "\n");
}

}  // namespace
}  // namespace morv::cmds::testing
