/*
 * Starts programs with posix_spawn and follows each one to its end on the event loop. `spawn`
 * collects descriptors and file actions in a SpawnSetup, starts the child, moves this process's
 * pipe ends into a shared State and leaves a `watch` task running. That task reaps the child
 * through try_reap, which stores the exit code and then wakes whoever is in `wait`. The handle and
 * the watcher share the State, so dropping the handle does not stop the reaping. State has no
 * lock, so its users have to stay on the loop.
 */
#include "morv/async/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "morv/async/event.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"

namespace morv::async {

namespace {

// How often the end of a child is looked for when its pidfd cannot be
// watched (it always can on the kernels we run on).
constexpr auto kReapPollInterval = std::chrono::milliseconds(100);

// An exit with status 3 gives 3; death by SIGKILL (9) gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Owns what posix_spawn needs and frees it however spawn ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // In this struct -1 means "nothing to close". `spawn` puts -1 back into the slots whose
  // descriptors it hands on to State.
  int output_fd = -1;
  int error_fd = -1;
  int pipes[2][2] = {{-1, -1}, {-1, -1}};  // standard output, standard error: read, write
  int input_pipe[2] = {-1, -1};            // standard input: read, write
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  // Also closes this process's copies of the child's pipe ends once `spawn` returns. While a copy
  // of a write end stayed open here, reading the child's output would never reach its end.
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (output_fd >= 0) ::close(output_fd);
    if (error_fd >= 0) ::close(error_fd);
    for (auto& pipe : pipes) {
      for (int fd : pipe) {
        if (fd >= 0) ::close(fd);
      }
    }
    for (int fd : input_pipe) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// The posix_spawn family returns the error number instead of setting errno, so `rc` itself goes
// into the exception.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// Builds the null-terminated array that exec expects. The pointers lead into the strings' own
// buffers, so `texts` must outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  p.reserve(texts.size() + 1);
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = 0;
  std::vector<std::string> argv;
  // Empty until the child is reaped; the other methods use it as the mark that the pid is no
  // longer ours.
  std::optional<int> exit_code;
  Event ended;
  std::optional<asio::posix::stream_descriptor> pidfd;
  int stdout_pipe = -1;
  int stderr_pipe = -1;
  int stdin_pipe = -1;
  // Closes the pipe ends nobody took. `watch` holds the State until the child is reaped, so an
  // untaken pipe stays open that long even when the handle is gone.
  ~State() {
    if (stdout_pipe >= 0) ::close(stdout_pipe);
    if (stderr_pipe >= 0) ::close(stderr_pipe);
    if (stdin_pipe >= 0) ::close(stdin_pipe);
  }

  // Reaps the child when it has ended; true then.
  bool try_reap(bool block) {
    // A second waitpid on a reaped pid could fail or reach a later child with the same number.
    if (exit_code) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child is still running.
    if (r == 0) return false;
    // r < 0 (ECHILD) only when someone else reaped our child: it has ended
    // all the same, with a code nobody can tell any more.
    exit_code = r == pid ? decode_status(status) : -1;
    if (pidfd) {
      boost::system::error_code ignored;
      pidfd->close(ignored);
    }
    // Set after exit_code, because `wait` reads the code as soon as it wakes.
    ended.set();
    return true;
  }
};

namespace {

// Takes the State by value, so the coroutine keeps it alive. When there is no pidfd, or waiting on
// it fails, it falls through to polling, which checks once before the first sleep.
Task<void> watch(std::shared_ptr<ChildProcess::State> s) {
  if (s->pidfd) {
    auto [ec] = co_await s->pidfd->async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
    // A pidfd becomes readable when its process has ended: the wait below
    // returns at once.
    if (!ec) {
      s->try_reap(true);
      co_return;
    }
  }
  while (!s->try_reap(false)) co_await sleep(kReapPollInterval);
}

}  // namespace

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> env;
  // `environ` itself can be null, for instance after clearenv().
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return environment_with(std::move(env), name, value);
}

// The first entry for `name` is replaced in place and later duplicates are dropped: A=1, B=2, A=3
// with A set to 9 becomes A=9, B=2.
std::vector<std::string> environment_with(std::vector<std::string> environment, std::string_view name,
                                          std::string_view value) {
  std::vector<std::string> env;
  // With the "=" included, setting PATH does not touch an entry such as PATH_EXTRA=x.
  const std::string prefix = std::string(name) + "=";
  bool replaced = false;
  for (std::string& entry : environment) {
    if (entry.starts_with(prefix)) {
      if (replaced) continue;
      entry = prefix + std::string(value);
      replaced = true;
    }
    env.push_back(std::move(entry));
  }
  if (!replaced) env.push_back(prefix + std::string(value));
  return env;
}

std::shared_ptr<ChildProcess> ChildProcess::spawn(const Executor& ex, std::vector<std::string> argv,
                                                  SpawnOptions options) {
  if (argv.empty() || argv[0].empty()) throw std::invalid_argument("no program to start");
  SpawnSetup setup;
  // The file actions run in the child in the order they are added, so the dup2 calls have to come
  // before the closefrom that drops the original descriptors.
  if (options.pipe_output) {
    for (int i = 0; i < 2; ++i) {
      if (::pipe2(setup.pipes[i], O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
      check(posix_spawn_file_actions_adddup2(&setup.actions, setup.pipes[i][1], i == 0 ? STDOUT_FILENO : STDERR_FILENO),
            "posix_spawn");
    }
    // A file action added later would put the file over the pipe on the same descriptor.
    options.output_file.reset();
    options.error_file.reset();
  }
  if (options.pipe_input) {
    // The child must not keep a copy of the write end, or it would never see the end of its own
    // input.
    if (::pipe2(setup.input_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    check(posix_spawn_file_actions_adddup2(&setup.actions, setup.input_pipe[0], STDIN_FILENO), "posix_spawn");
  }
  // Opened here and not in the child, so a failure can be reported with the file's path.
  if (options.output_file) {
    setup.output_fd = ::open(options.output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (setup.output_fd < 0)
      throw std::system_error(errno, std::generic_category(), "cannot open " + options.output_file->string());
    check(posix_spawn_file_actions_adddup2(&setup.actions, setup.output_fd, STDOUT_FILENO), "posix_spawn");
    // Both streams share one open file and so one offset; their output interleaves instead of
    // overwriting.
    if (!options.error_file) {
      check(posix_spawn_file_actions_adddup2(&setup.actions, setup.output_fd, STDERR_FILENO), "posix_spawn");
    }
  }
  if (options.error_file) {
    setup.error_fd = ::open(options.error_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (setup.error_fd < 0)
      throw std::system_error(errno, std::generic_category(), "cannot open " + options.error_file->string());
    check(posix_spawn_file_actions_adddup2(&setup.actions, setup.error_fd, STDERR_FILENO), "posix_spawn");
  }
  // The change of directory happens in the child before exec, so a relative argv[0] with a slash
  // is resolved from there. The output files are already open and resolve from this process's
  // directory.
  if (options.working_directory) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str()), "posix_spawn");
  }
  // Whatever this process holds open, close-on-exec or not, stays here.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1), "posix_spawn");
  // A child inherits the signal mask of the thread that spawns it, so a signal blocked here would
  // stay blocked there. The mask set here counts only with the flag below.
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigmask(&setup.attributes, &none), "posix_spawn");
  check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK), "posix_spawn");

  // Declared outside the `if` because `envp` points into them until the child has been started.
  std::vector<std::string> env_texts;
  std::vector<char*> env_pointers;
  char** envp = environ;
  if (options.environment) {
    env_texts = *options.environment;
    env_pointers = pointers(env_texts);
    envp = env_pointers.data();
  }
  // A copy, since the array needs writable strings while `argv` is still used for the error text
  // and then moved into the State.
  std::vector<std::string> arg_texts = argv;
  std::vector<char*> arg_pointers = pointers(arg_texts);
  pid_t pid = 0;
  const bool is_path = argv[0].find('/') != std::string::npos;
  const int rc = is_path ? posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attributes,
                                       arg_pointers.data(), envp)
                         : posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attributes,
                                        arg_pointers.data(), envp);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);

  auto state = std::make_shared<State>();
  state->pid = pid;
  // Only this process's ends move to the State; the child's ends stay in `setup` and are closed on
  // return.
  if (options.pipe_output) {
    state->stdout_pipe = std::exchange(setup.pipes[0][0], -1);
    state->stderr_pipe = std::exchange(setup.pipes[1][0], -1);
  }
  if (options.pipe_input) state->stdin_pipe = std::exchange(setup.input_pipe[1], -1);
  state->argv = std::move(argv);
  // The child is ours and not reaped, so its pid cannot have been reused.
  // (glibc 2.36 declares pidfd_open without C linkage: call the kernel.)
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // On failure `pidfd` stays empty and `watch` polls instead.
  if (fd >= 0) {
    state->pidfd.emplace(ex, fd);
  }
  spawn_logged(ex, "child " + std::to_string(pid), watch(state));
  // The constructor is private, so make_shared cannot call it.
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return state_->pid; }
const std::vector<std::string>& ChildProcess::argv() const { return state_->argv; }
bool ChildProcess::exited() const { return state_->exit_code.has_value(); }
std::optional<int> ChildProcess::exit_code() const { return state_->exit_code; }

Task<int> ChildProcess::wait() const {
  // The copy keeps the State alive if the handle is dropped while this task is suspended.
  auto s = state_;
  if (!s->exit_code) co_await s->ended.wait();
  co_return *s->exit_code;
}

int ChildProcess::take_stdout_pipe() { return std::exchange(state_->stdout_pipe, -1); }
int ChildProcess::take_stderr_pipe() { return std::exchange(state_->stderr_pipe, -1); }
int ChildProcess::take_stdin_pipe() { return std::exchange(state_->stdin_pipe, -1); }

void ChildProcess::terminate() const { send_signal(SIGTERM); }
void ChildProcess::kill() const { send_signal(SIGKILL); }

// Once the child is reaped the system may give its pid to another process, so nothing is sent
// after that.
void ChildProcess::send_signal(int signal_number) const {
  // Until it is reaped the pid stays ours, even after the child ended.
  if (!state_->exit_code) ::kill(state_->pid, signal_number);
}

}  // namespace morv::async
