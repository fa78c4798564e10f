/*
 * Holds an exclusive flock from the end of a successful constructor until the destructor closes
 * the descriptor. The constructor retries a non-blocking flock until its deadline, and closes the
 * descriptor itself before throwing from that loop, because no destructor runs for an object whose
 * constructor threw.
 */
#include "morv/util/keychain/keyring_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "morv/util/keychain/keychain_errors.hpp"

namespace morv::keychain {

KeyringLock::KeyringLock(const std::filesystem::path& lock_path, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds poll_interval) {
  if (!lock_path.parent_path().empty()) std::filesystem::create_directories(lock_path.parent_path());
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + lock_path.string());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tried before the deadline is looked at, so a zero timeout still makes one attempt.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd_);
      throw std::system_error(e, std::generic_category(), "cannot lock " + lock_path.string());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      throw KeyringLockTimeout("timed out waiting for the keyring lock " + lock_path.string());
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

KeyringLock::~KeyringLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

}  // namespace morv::keychain
