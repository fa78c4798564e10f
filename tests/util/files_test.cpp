// Roots and paths, the inter-process lock and atomic file writes, across
// real processes (fork) where the behaviour is about other processes.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "morv/util/files.hpp"
#include "morv/util/lockfile.hpp"
#include "morv/util/paths.hpp"
#include "support/temp_dir.hpp"

namespace morv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
// the result compares directly with values such as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// An unset and an empty variable both fall back to the default. A relative value is taken from the
// current directory, a leading ~ becomes HOME, and an absolute value is normalised: in
// /abs/./root/../r the dot goes and root cancels with the two dots, leaving /abs/r.
TEST(Paths, RootsFromEnvironmentValues) {
  const fs::path home = ::getenv("HOME");
  const fs::path cwd = fs::current_path();
  struct Case {
    std::optional<std::string_view> env;
    fs::path expected;
  } cases[] = {
      {std::nullopt, home / ".morv/mainnet"},
      {"", home / ".morv/mainnet"},
      {"relative/root", cwd / "relative/root"},
      {"~/elsewhere", home / "elsewhere"},
      {"/abs/./root/../r", "/abs/r"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_root(c.env, "~/.morv/mainnet"), c.expected) << c.env.value_or("(unset)");
}

TEST(Paths, RelativeToRoot) {
  // A relative path is joined to the root and normalised, while an absolute one ignores the root.
  EXPECT_EQ(path_from_root("/r", "db/peers.dat"), fs::path("/r/db/peers.dat"));
  EXPECT_EQ(path_from_root("/r", "/var/x.dat"), fs::path("/var/x.dat"));
  EXPECT_EQ(path_from_root("/r", "a/../b"), fs::path("/r/b"));
  EXPECT_EQ(make_path_relative("/r/db/x", "/r"), fs::path("db/x"));
  // A path outside the root comes back unchanged instead of being written with leading .. steps.
  EXPECT_EQ(make_path_relative("/other/x", "/r"), fs::path("/other/x"));
  EXPECT_EQ(config_path_for_filename("/r", "config.yaml"), fs::path("/r/config/config.yaml"));
  EXPECT_EQ(config_path_for_filename("/r", "/etc/c.yaml"), fs::path("/etc/c.yaml"));
}

// Two pipes put parent and child in step: the child sends a byte once it holds the lock, waits for
// the parent's byte, releases, then sends a second one. Each blocking read thus proves which side
// holds the lock, with no sleeps.
TEST(Lockfile, ExcludesAnotherProcessUntilReleased) {
  TempDir dir;
  const fs::path target = dir.path() / "sub" / "config.yaml";
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit, so that it does not run the rest of the test or the
  // destructors and exit handlers it inherited from the parent.
  if (pid == 0) {
    auto lock = Lockfile::acquire(target);
    char c = 'L';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold until told to let go
    // Releasing before the second byte is what lets the parent treat that byte as proof that the
    // lock is free.
    lock.release();
    (void)!::write(to_parent[1], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  // The lock is a separate file beside the target, and acquiring it also created the missing "sub"
  // directory.
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / "config.yaml.lock"));
  EXPECT_FALSE(Lockfile::try_acquire(target).has_value());
  // With a timeout, a lock that stays taken ends in LockfileError; try_acquire reports the same
  // state as an empty optional.
  EXPECT_THROW(Lockfile::acquire(target, 0.1), LockfileError);

  (void)!::write(to_child[1], &c, 1);
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  auto lock = Lockfile::acquire(target, 5.0);
  EXPECT_TRUE(lock.held());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Lockfile, ExcludesWithinOneProcessAndEndsWithItsHolder) {
  TempDir dir;
  const fs::path target = dir.path() / "keyring.yaml";
  {
    auto first = Lockfile::acquire(target);
    EXPECT_FALSE(Lockfile::try_acquire(target).has_value());
    // Another descriptor of the lock file closing does not drop the lock.
    { std::ifstream other(Lockfile::lock_path_for(target)); }
    EXPECT_FALSE(Lockfile::try_acquire(target).has_value());
  }
  // Leaving the block destroyed the holder and freed the lock. The temporary made here dies with
  // its statement, so the lock is free again when the child asks for it.
  EXPECT_TRUE(Lockfile::try_acquire(target).has_value());

  // A holder that dies without releasing frees the lock.
  pid_t pid = ::fork();
  if (pid == 0) {
    // SIGKILL cannot be caught, so the destructor of this lock does not run and only the system's
    // cleanup of the dead process can free it.
    auto lock = Lockfile::acquire(target);
    ::raise(SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(Lockfile::try_acquire(target).has_value());
}

TEST(WriteFileAtomic, CreatesDirectoryAndModes) {
  TempDir dir;
  struct Case {
    mode_t asked;
    mode_t expected;
  } cases[] = {{kDefaultFileMode, 0600}, {0644, 0644}};
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own directory, with two missing levels that the write has to
    // create.
    const fs::path target = dir.path() / ("new" + std::to_string(n++)) / "deeper" / "peers.dat";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("hello"), c.asked));
    EXPECT_EQ(read_file(target), "hello");
    EXPECT_EQ(mode_of(target), c.expected);
    // The created directory is private to its owner even when the file itself was asked to be
    // 0644.
    EXPECT_EQ(mode_of(target.parent_path()), 0700u);
    // Replacing keeps no temporary behind.
    ASSERT_TRUE(write_file_atomic(target, std::string_view("again"), c.asked));
    EXPECT_EQ(read_file(target), "again");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
  }
}

TEST(WriteFileAtomic, FailedMoveIsReportedAndOldFileStays) {
  TempDir dir;
  // A directory in the way cannot be replaced by a file.
  const fs::path target = dir.path() / "blocked";
  fs::create_directories(target / "inside");
  // Failure comes back as a false result here, not as an exception, so callers have to look at it.
  EXPECT_FALSE(write_file_atomic(target, std::string_view("data")));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST(WriteFileAtomic, KilledWriterNeverLeavesAHalfFile) {
  TempDir dir;
  const fs::path target = dir.path() / "state.dat";
  // Large enough that a kill often lands in the middle of a write.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(write_file_atomic(target, a));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no exit, so only the kill ends the child. It starts with b, as i is 0, and
      // then alternates, so the file keeps changing between the two contents.
      for (int i = 0;; ++i) write_file_atomic(target, i % 2 ? a : b);
    }
    // The delay grows from 500 microseconds in round 0 to 19443 in round 19, so the kills land at
    // different points of the write cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 997 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been reaped by now, so nothing can still be writing while the file is read.
    const std::string now = read_file(target);
    // Both contents are 1 MiB long, so a mixture could have the right size; comparing whole
    // strings catches that as well.
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

TEST(MoveFile, ReplacesAndCreatesTheDirectory) {
  TempDir dir;
  const fs::path src = dir.path() / "src.txt";
  std::ofstream(src) << "moved";
  const fs::path dst = dir.path() / "a" / "b" / "dst.txt";
  move_file(src, dst);
  EXPECT_EQ(read_file(dst), "moved");
  EXPECT_FALSE(fs::exists(src));
  // Moving a missing source throws, and the check after it shows that the existing destination
  // survived the attempt.
  EXPECT_THROW(move_file(dir.path() / "missing", dst), fs::filesystem_error);
  EXPECT_EQ(read_file(dst), "moved");
}

}  // namespace
}  // namespace morv
