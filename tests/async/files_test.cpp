// The awaitable file lock, configuration reads and atomic writes: the loop
// keeps running while another process holds a lock, and failures surface.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "morv/async/config_lock.hpp"
#include "morv/async/file_lock.hpp"
#include "morv/async/files.hpp"
#include "morv/async/spawn.hpp"
#include "morv/util/log.hpp"
#include "support/temp_dir.hpp"
#include "run_loop.hpp"

namespace morv::async {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_loop;
using ::morv::testing::TempDir;

// A child process that holds the lock on `target` until killed.
pid_t hold_lock_in_child(const fs::path& target) {
  // The pipe is a ready signal: the child writes one byte once it has the lock, and the parent's
  // read blocks until that byte comes. When this function returns, the lock is therefore already
  // held and callers need no delay of their own.
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = Lockfile::acquire(target);
    char c = 'L';
    (void)!::write(ready[1], &c, 1);
    // The child must stay in this branch. Leaving it would release `lock` and run the rest of the
    // parent's test a second time in the forked process.
    for (;;) ::pause();
  }
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

// Kills and then reaps the lock holder. Waiting for it matters: once waitpid returns the process
// is gone, its descriptors are closed and its lock is free for the next taker.
void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

// Keeps the text of each log record in arrival order, so a test can count warnings and look at
// their wording.
struct Capture : LogHandler {
  std::vector<std::string> lines;
  void emit(const LogRecord& r) override { lines.emplace_back(r.message); }
  std::string describe() const override { return "capture"; }
};

// Counts how often the loop got round to it. It has no end of its own, so a test must cancel it
// before calling io.run(), which would otherwise not return.
Task<void> tick(int* ticks) {
  for (;;) {
    co_await sleep(1ms);
    ++*ticks;
  }
}

// Target and options are taken by value and live in the coroutine's frame, while `taken` must
// outlive the task. The lock is dropped as soon as the flag is set, because the guard ends with
// the frame.
Task<void> take_then_note(fs::path target, FileLockOptions o, bool* taken) {
  auto lock = co_await acquire_lockfile(target, o);
  *taken = lock.held();
}

TEST(AcquireLockfile, WaitsWithoutBlockingTheLoopAndWarns) {
  TempDir dir;
  const fs::path target = dir.path() / "config.yaml";
  pid_t holder = hold_lock_in_child(target);
  auto cap = std::make_shared<Capture>();
  // The handlers are process-wide state. The last line of this test takes the capture out again so
  // that later tests do not log into it.
  set_log_handlers({cap}, LogLevel::WARNING);

  boost::asio::io_context io;
  int ticks = 0;
  bool taken = false;
  FileLockOptions o;
  o.poll_interval = 2ms;
  // Polling every 2 ms with a warning every 20 ms gives many tries per warning, and a second
  // warning after about 40 ms.
  o.warn_every = 20ms;
  auto ticker = spawn_logged(io.get_executor(), "ticker", tick(&ticks));
  auto waiter = spawn_logged(io.get_executor(), "waiter", take_then_note(target, o, &taken));
  // Run until two warnings came (at least 40 ms); a loaded machine may
  // take longer, never forever.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (cap->lines.size() < 2 && std::chrono::steady_clock::now() < give_up) io.run_for(5ms);
  // The holder is still alive here, so a lock taken by now would mean that two processes held it
  // at once.
  EXPECT_FALSE(taken);
  // The loop kept running: a wait that blocked the thread would leave the
  // ticker at 0. A loaded machine may let it run only a few times.
  EXPECT_GE(ticks, 2);
  EXPECT_GE(cap->lines.size(), 2u);
  if (!cap->lines.empty()) { EXPECT_EQ(cap->lines[0].rfind("Still waiting for lock ", 0), 0u); }

  // With the holder dead, one of the next polls succeeds. The loop below runs in short slices
  // because the ticker would keep a plain io.run() going for good.
  end_child(holder);
  const auto give_up_taking = std::chrono::steady_clock::now() + 10s;
  while (!taken && std::chrono::steady_clock::now() < give_up_taking) io.run_for(5ms);
  io.run_for(20ms);  // the waiter's end reaches its handle
  EXPECT_TRUE(taken);
  EXPECT_TRUE(waiter.done());
  ticker.cancel();
  io.run();
  set_log_handlers({}, LogLevel::WARNING);
}

TEST(AcquireLockfile, TimeoutAndCancellation) {
  TempDir dir;
  const fs::path target = dir.path() / "keyring.yaml";
  pid_t holder = hold_lock_in_child(target);
  boost::asio::io_context io;
  FileLockOptions o;
  // With a try every 5 ms, about six tries fit in the 30 ms before the wait gives up with
  // LockfileError.
  o.timeout = 30ms;
  o.poll_interval = 5ms;
  auto take = [](fs::path t, FileLockOptions opts) -> Task<bool> {
    auto lock = co_await acquire_lockfile(t, opts);
    co_return lock.held();
  };
  EXPECT_THROW(run_loop(io, take(target, o)), LockfileError);

  bool taken = false;
  // The second half uses default options and ends the wait by cancellation. That io.run() returns
  // at all shows that the cancelled waiter left no timer behind, and the holder stays alive until
  // the end so the lock cannot come free by chance.
  auto waiter = spawn_logged(io.get_executor(), "waiter", take_then_note(target, {}, &taken));
  io.run_for(20ms);
  waiter.cancel();
  io.run();
  EXPECT_TRUE(waiter.cancelled());
  EXPECT_FALSE(taken);
  end_child(holder);
}

TEST(ConfigAsync, ReadsAndLocksLikeTheBlockingFlavour) {
  TempDir dir;
  boost::asio::io_context io;
  EXPECT_THROW(run_loop(io, load_config_async(dir.path(), "config.yaml")), ConfigNotFoundError);
  save_config(dir.path(), "config.yaml", YAML::Load("wallet:\n  port: 1\n"));
  // The third argument picks one section, so `port` is read directly from the result. The edit
  // below gets the whole document and has to go through `wallet` first.
  YAML::Node section = run_loop(io, load_config_async(dir.path(), "config.yaml", "wallet"));
  EXPECT_EQ(section["port"].as<int>(), 1);

  auto edit = [](fs::path root) -> Task<void> {
    auto locked = co_await lock_and_load_config_async(root, "config.yaml");
    // The lock is on the file under `config` in the root, and even a second try from this same
    // process is refused while `locked` lives. Reading, changing and saving thus happen under one
    // lock, which ends with the coroutine.
    EXPECT_FALSE(Lockfile::try_acquire(root / "config" / "config.yaml").has_value());
    locked.config["wallet"]["port"] = 2;
    save_config(root, "config.yaml", locked.config);
  };
  run_loop(io, edit(dir.path()));
  EXPECT_EQ(load_config(dir.path(), "config.yaml", "wallet")["port"].as<int>(), 2);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WriteFileAsync, WritesOnTheLoopOrOnAPool) {
  TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  const std::vector<unsigned char> bytes{'p', 'e', 'e', 'r', 's'};
  // Neither parent directory exists yet, so each write has to create its own. The first relies on
  // the default modes and runs without a pool, the second passes its modes and a pool.
  const fs::path a = dir.path() / "new" / "peers.dat";
  EXPECT_TRUE(run_loop(io, write_file_async(a, bytes)));
  const fs::path b = dir.path() / "other" / "heights.dat";
  EXPECT_TRUE(run_loop(io, write_file_async(b, bytes, 0644, 0700, &pool)));
  for (const auto& [p, mode] : {std::pair{a, 0600u}, std::pair{b, 0644u}}) {
    EXPECT_EQ(read_file(p), "peers");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits, so a regular file with
    // st_mode 0100600 compares as 0600.
    EXPECT_EQ(st.st_mode & 07777, mode);
    ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // One entry means that just the finished file is there and no temporary was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), {}), 1);
  }
  pool.join();
}

TEST(WriteFileAsync, FailedMoveIsReportedAfterRetries) {
  TempDir dir;
  boost::asio::io_context io;
  const fs::path blocked = dir.path() / "blocked";
  // A directory with something in it cannot be replaced by renaming a file onto it, so each try at
  // the move fails. The small retry setting keeps the test short.
  fs::create_directories(blocked / "inside");
  MoveRetry quick{2, 1ms};
  EXPECT_FALSE(run_loop(io, write_file_async(blocked, {'x'}, kDefaultFileMode, kDefaultDirMode,
                                             nullptr, quick)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);  // no temporary left

  // A failed move fails even when an older destination exists.
  const fs::path src = dir.path() / "missing";
  // Here the failure comes as an exception, while write_file_async above reported its failed move
  // by returning false.
  EXPECT_THROW(run_loop(io, move_file_async(src, blocked, quick)), std::runtime_error);
}

}  // namespace
}  // namespace morv::async
