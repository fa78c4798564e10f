// Child processes started with the test child program: exit codes, signals,
// start failures, output files, environment and descriptors, and reaping.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "morv/async/child_process.hpp"
#include "morv/async/timeout.hpp"
#include "run_loop.hpp"
#include "support/temp_dir.hpp"

namespace morv::async {
namespace {

using namespace std::chrono_literals;
using testing::run_loop;

std::vector<std::string> child(std::vector<std::string> steps) {
  steps.insert(steps.begin(), MORV_TEST_CHILD);
  return steps;
}

enum class Action { none, terminate, kill, terminate_then_kill };

struct Outcome {
  int code;
  bool ran_on_after_terminate;
};

// `ready` is written by the child once its handlers are in place.
Task<Outcome> run_child(std::vector<std::string> argv, Action action, std::filesystem::path ready) {
  auto ex = co_await asio::this_coro::executor;
  auto p = ChildProcess::spawn(ex, argv);
  EXPECT_GT(p->pid(), 0);
  EXPECT_EQ(p->argv(), argv);
  bool ran_on = false;
  if (action != Action::none) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) co_await sleep(10ms);
    if (action == Action::kill) {
      p->kill();
    } else {
      p->terminate();
      co_await sleep(300ms);
      ran_on = !p->exited();
      if (action == Action::terminate_then_kill) p->kill();
    }
  }
  const int code = co_await p->wait();
  EXPECT_TRUE(p->exited());
  EXPECT_EQ(p->exit_code(), code);
  // Signals after the end are no-ops.
  p->terminate();
  p->kill();
  co_return Outcome{code, ran_on};
}

TEST(ChildProcess, ExitCodesAndSignals) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    Action action;
    int code;
    bool ran_on_after_terminate;
  };
  const std::vector<Case> cases = {
      {"exits at once", {"exit", "0"}, Action::none, 0, false},
      {"exit status", {"exit", "3"}, Action::none, 3, false},
      {"ends on TERM", {"sleep", "30"}, Action::terminate, -SIGTERM, false},
      {"killed", {"sleep", "30"}, Action::kill, -SIGKILL, false},
      {"ignores TERM until killed", {"ignore-term", "sleep", "30"}, Action::terminate_then_kill, -SIGKILL, true},
      {"ends late after TERM", {"term-late", "0.6", "sleep", "30"}, Action::terminate, 0, true},
  };
  for (const auto& c : cases) {
    morv::testing::TempDir dir;
    const auto ready = dir.path() / "ready";
    std::vector<std::string> steps = c.steps;
    const auto sleep_step = std::find(steps.begin(), steps.end(), "sleep");
    if (sleep_step != steps.end()) steps.insert(sleep_step, {"pid-to", ready.string()});
    boost::asio::io_context io{1};
    Outcome o = run_loop(io, run_child(child(steps), c.action, ready));
    EXPECT_EQ(o.code, c.code) << c.name;
    // (Whether a child that ends on TERM is gone 0.3 s later is up to the
    // machine's load.)
    if (c.ran_on_after_terminate) {
      EXPECT_TRUE(o.ran_on_after_terminate) << c.name;
    }
  }
}

TEST(ChildProcess, StartFailures) {
  morv::testing::TempDir dir;
  const auto not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  boost::asio::io_context io{1};
  auto ex = io.get_executor();
  auto error_of = [&](std::vector<std::string> argv, SpawnOptions o = {}) {
    try {
      ChildProcess::spawn(ex, std::move(argv), std::move(o));
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  };
  EXPECT_EQ(error_of({(dir.path() / "missing").string()}), ENOENT);
  EXPECT_EQ(error_of({"morv-no-such-program-on-path"}), ENOENT);
  EXPECT_EQ(error_of({not_executable.string()}), EACCES);
  SpawnOptions to_missing_dir;
  to_missing_dir.output_file = dir.path() / "no" / "out.txt";
  EXPECT_EQ(error_of(child({"exit", "0"}), to_missing_dir), ENOENT);
  EXPECT_THROW(ChildProcess::spawn(ex, {}), std::invalid_argument);
  io.run();
}

// The child sees the environment given, writes both streams to the output
// file, and holds no descriptor of ours beyond the three standard ones, even
// ones opened without close-on-exec.
TEST(ChildProcess, OutputEnvironmentAndDescriptors) {
  morv::testing::TempDir dir;
  const int inheritable = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inheritable, 0);
  ASSERT_GE(socket, 0);
  SpawnOptions o;
  o.environment = environment_with("MORV_ROOT", "/tmp/some root");
  o.output_file = dir.path() / "out.txt";
  std::ofstream(*o.output_file) << "old content that must go\n";
  boost::asio::io_context io{1};
  auto task = [](std::vector<std::string> argv, SpawnOptions o) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto p = ChildProcess::spawn(ex, argv, o);
    co_return co_await p->wait();
  };
  // The unknown step writes to standard error and ends with 64.
  EXPECT_EQ(run_loop(io, task(child({"say", "hello", "report", "bogus"}), o)), 64);
  ::close(inheritable);
  ::close(socket);
  const std::string out = morv::testing::read_file(*o.output_file);
  EXPECT_EQ(out.rfind("hello\n", 0), 0u) << out;
  EXPECT_NE(out.find("unknown step bogus"), std::string::npos);
  EXPECT_EQ(out.find("old content"), std::string::npos);
  std::vector<std::string> fds;
  std::size_t pos = 0;
  while ((pos = out.find("\nfd ", pos)) != std::string::npos) {
    pos += 4;
    fds.push_back(out.substr(pos, out.find('\n', pos) - pos));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_NE(out.find("\nenv MORV_ROOT=/tmp/some root\n"), std::string::npos);
  if (const char* path = std::getenv("PATH")) {
    EXPECT_NE(out.find("\nenv PATH=" + std::string(path) + "\n"), std::string::npos);
  }
}

// With an error file the two streams go apart.
TEST(ChildProcess, ErrorFileTakesStandardErrorAlone) {
  morv::testing::TempDir dir;
  SpawnOptions o;
  o.output_file = dir.path() / "out.txt";
  o.error_file = dir.path() / "err.txt";
  boost::asio::io_context io{1};
  auto task = [](std::vector<std::string> argv, SpawnOptions o) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto p = ChildProcess::spawn(ex, argv, o);
    co_return co_await p->wait();
  };
  EXPECT_EQ(run_loop(io, task(child({"say", "hello", "bogus"}), o)), 64);
  EXPECT_EQ(morv::testing::read_file(*o.output_file), "hello\n");
  EXPECT_NE(morv::testing::read_file(*o.error_file).find("unknown step bogus"), std::string::npos);
}

// With an input pipe the child reads what this process writes, and a child
// that reads to the end ends once the pipe is closed.
TEST(ChildProcess, InputPipeEndsAReaderWhenClosed) {
  morv::testing::TempDir dir;
  SpawnOptions o;
  o.pipe_input = true;
  o.output_file = dir.path() / "out.txt";
  boost::asio::io_context io{1};
  auto task = [](SpawnOptions o) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto p = ChildProcess::spawn(ex, {"cat"}, o);
    const int in = p->take_stdin_pipe();
    EXPECT_GE(in, 0);
    EXPECT_EQ(p->take_stdin_pipe(), -1);
    EXPECT_EQ(::write(in, "piped\n", 6), 6);
    co_await sleep(100ms);
    EXPECT_FALSE(p->exited());
    ::close(in);
    co_return co_await p->wait();
  };
  EXPECT_EQ(run_loop(io, task(o)), 0);
  EXPECT_EQ(morv::testing::read_file(*o.output_file), "piped\n");
}

TEST(ChildProcess, WorkingDirectory) {
  morv::testing::TempDir dir;
  SpawnOptions o;
  o.working_directory = dir.path();
  o.output_file = dir.path() / "out.txt";
  boost::asio::io_context io{1};
  auto task = [](std::vector<std::string> argv, SpawnOptions o) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto p = ChildProcess::spawn(ex, argv, o);
    co_return co_await p->wait();
  };
  EXPECT_EQ(run_loop(io, task({"pwd"}, o)), 0);
  EXPECT_EQ(morv::testing::read_file(*o.output_file), std::filesystem::canonical(dir.path()).string() + "\n");
  // A directory that is not there makes the start fail.
  o.working_directory = dir.path() / "missing";
  EXPECT_THROW(run_loop(io, task({"pwd"}, o)), std::system_error);
}

TEST(ChildProcess, EnvironmentWithReplacesOrAppends) {
  const auto env = environment_with("PATH", "/only/here");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/only/here"), env.end());
  const auto added = environment_with("MORV_TEST_SURELY_UNSET", "1");
  EXPECT_EQ(added.back(), "MORV_TEST_SURELY_UNSET=1");
}

// A child is reaped as soon as it ends, with or without a handle or a waiter;
// a program found on PATH starts too.
TEST(ChildProcess, ReapedWithoutWaiting) {
  boost::asio::io_context io{1};
  auto task = []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto kept = ChildProcess::spawn(ex, {"sh", "-c", "exit 5"});
    pid_t dropped = ChildProcess::spawn(ex, child({"exit", "0"}))->pid();
    for (int i = 0; i < 100 && !kept->exited(); ++i) co_await sleep(50ms);
    EXPECT_EQ(kept->exit_code(), 5);
    // Nothing left to reap: both are gone, no zombie remains. The dropped
    // child may still be starting (0: running); the loop must reap it, so
    // waitpid never hands it to us.
    int status = 0;
    pid_t seen = 0;
    for (int i = 0; i < 200 && seen == 0; ++i) {
      errno = 0;
      seen = ::waitpid(dropped, &status, WNOHANG);
      if (seen == 0) co_await sleep(50ms);
    }
    EXPECT_EQ(seen, -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(::waitpid(kept->pid(), &status, WNOHANG), -1);
  };
  run_loop(io, task());
}

}  // namespace
}  // namespace morv::async
