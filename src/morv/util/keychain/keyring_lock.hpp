#pragma once
// The inter-process lock that serialises every access to the keyring file:
// an exclusive flock on "<file>.lock" beside it, taken by polling until a
// deadline. Locks taken through separate KeyringLock objects exclude each
// other even within one process. Not copyable; a held lock is released by the
// destructor.

#include <chrono>
#include <filesystem>

namespace morv::keychain {

class KeyringLock {
 public:
  // Throws KeyringLockTimeout when the lock is still held elsewhere after
  // `timeout`, std::system_error when the lock file cannot be opened.
  KeyringLock(const std::filesystem::path& lock_path, std::chrono::milliseconds timeout,
              std::chrono::milliseconds poll_interval);
  ~KeyringLock();
  KeyringLock(const KeyringLock&) = delete;
  KeyringLock& operator=(const KeyringLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace morv::keychain
