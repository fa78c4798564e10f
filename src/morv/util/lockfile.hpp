#pragma once
// An inter-process lock held through a side file: the protected path's name
// with ".lock" appended, in the same directory (created with its parents when
// missing). The lock is an exclusive flock(2) on that file, so it also
// excludes other holders within this process, and it ends with the holder
// (object or process), never by a stray close elsewhere.
//
// `Lockfile` blocks the calling thread while it waits; tasks on the event
// loop use the awaitable flavour in morv/async/file_lock.hpp instead.
// A Lockfile object is used by one thread at a time.

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace morv {

class LockfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Lockfile {
 public:
  // How often a waiting holder tries again, in seconds.
  static constexpr double kDefaultPollInterval = 0.05;

  // The side file guarding `protected_path`.
  static std::filesystem::path lock_path_for(const std::filesystem::path& protected_path);

  // Takes the lock, waiting at most `timeout` seconds (negative: without
  // limit). Throws LockfileError when the time runs out or the lock file
  // cannot be opened.
  static Lockfile acquire(const std::filesystem::path& protected_path, double timeout = -1,
                          double poll_interval = kDefaultPollInterval);

  // Takes the lock when it is free, else nothing. Throws LockfileError when
  // the lock file cannot be opened.
  static std::optional<Lockfile> try_acquire(const std::filesystem::path& protected_path);

  Lockfile(Lockfile&& o) noexcept;
  Lockfile& operator=(Lockfile&& o) noexcept;
  Lockfile(const Lockfile&) = delete;
  Lockfile& operator=(const Lockfile&) = delete;
  ~Lockfile();

  // Gives the lock up early; the destructor then does nothing.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit Lockfile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace morv
