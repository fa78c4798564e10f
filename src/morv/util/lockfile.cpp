/*
 * Takes an exclusive flock on a side file and ties it to the life of an object. Both ways of
 * acquiring open the file, try the lock without blocking and hand the descriptor to a Lockfile,
 * which closes it on release. Until that hand-over they must close it themselves on every failure.
 * The side file stays on disk after release.
 */
#include "morv/util/lockfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/core.h>

namespace morv {

namespace fs = std::filesystem;

namespace {

// Lock files hold nothing; ordinary permissions (the umask applies).
constexpr mode_t kLockFileMode = 0644;

// Every call opens the file anew. flock belongs to the open file description, so two holders in
// one process exclude each other too.
int open_lock_file(const fs::path& protected_path) {
  fs::path lock_path = Lockfile::lock_path_for(protected_path);
  std::error_code ec;
  // The error code is ignored here; a directory that could not be made shows up as a failed open
  // below.
  if (lock_path.has_parent_path()) fs::create_directories(lock_path.parent_path(), ec);
  int fd;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw LockfileError(
        fmt::format("cannot open lock file {}: {}", lock_path.string(), std::strerror(errno)));
  return fd;
}

// True when taken, false when someone else holds it.
bool try_flock(int fd) {
  for (;;) {
    // Non-blocking, so that acquire can keep its own time limit between tries.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw LockfileError(fmt::format("cannot lock: {}", std::strerror(errno)));
  }
}

}  // namespace

fs::path Lockfile::lock_path_for(const fs::path& protected_path) {
  fs::path p = protected_path;
  p += ".lock";
  return p;
}

Lockfile Lockfile::acquire(const fs::path& protected_path, double timeout, double poll_interval) {
  int fd = open_lock_file(protected_path);
  const auto start = std::chrono::steady_clock::now();
  const auto poll = std::chrono::duration<double>(poll_interval);
  try {
    while (!try_flock(fd)) {
      // The lock is tried before the clock is checked, so a timeout of 0 still makes one attempt.
      // Sleeps are not shortened: with timeout 1 and poll 0.4, tries fall near 0, 0.4, 0.8 and
      // 1.2, and the last one throws.
      if (timeout >= 0 &&
          std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(timeout))
        throw LockfileError(fmt::format("timed out waiting for lock {}",
                                        lock_path_for(protected_path).string()));
      std::this_thread::sleep_for(poll);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return Lockfile(fd);
}

std::optional<Lockfile> Lockfile::try_acquire(const fs::path& protected_path) {
  int fd = open_lock_file(protected_path);
  bool taken = false;
  try {
    taken = try_flock(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (!taken) {
    ::close(fd);
    return std::nullopt;
  }
  return Lockfile(fd);
}

// The source is left at -1, so its destructor closes nothing.
Lockfile::Lockfile(Lockfile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Lockfile& Lockfile::operator=(Lockfile&& o) noexcept {
  if (this != &o) {
    // A lock already held here is given up before the other one is taken over.
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Lockfile::~Lockfile() { release(); }

void Lockfile::release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of this open file description drops the lock.
  ::close(std::exchange(fd_, -1));
}

}  // namespace morv
