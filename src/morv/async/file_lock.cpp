/*
 * Polls a lock file from a coroutine, suspending on a timer between attempts. Each round tries the
 * lock first, then checks the timeout, then the warning schedule.
 */
#include "morv/async/file_lock.hpp"

#include <fmt/core.h>

#include "morv/util/log.hpp"

namespace morv::async {

Task<Lockfile> acquire_lockfile(std::filesystem::path protected_path, FileLockOptions options,
                                const Logger* log) {
  static const Logger default_log("morv.async.file_lock");
  const Logger& out = log ? *log : default_log;
  const auto start = std::chrono::steady_clock::now();
  // Without `warn_every` the next warning lies at the end of time, so the branch that dereferences
  // the option is never entered.
  auto next_warning = options.warn_every ? start + *options.warn_every
                                         : std::chrono::steady_clock::time_point::max();
  for (;;) {
    // Trying before looking at the timeout means even a zero timeout gets one attempt.
    std::optional<Lockfile> lock = Lockfile::try_acquire(protected_path);
    if (lock) co_return std::move(*lock);
    const auto now = std::chrono::steady_clock::now();
    if (options.timeout && now - start >= *options.timeout)
      throw LockfileError(fmt::format("timed out waiting for lock {}",
                                      Lockfile::lock_path_for(protected_path).string()));
    if (now >= next_warning) {
      out.warning("Still waiting for lock {} after {:.0f} s",
                  Lockfile::lock_path_for(protected_path).string(),
                  std::chrono::duration<double>(now - start).count());
      // Steps from the planned time, not from now, so polling delays don't add up: with 10 s,
      // warnings fall due at 10, 20 and 30 s.
      next_warning += *options.warn_every;
    }
    co_await sleep(options.poll_interval);
  }
}

}  // namespace morv::async
