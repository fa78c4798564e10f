#pragma once
// The awaitable flavour of Lockfile (morv/util/lockfile.hpp) for tasks on the
// event loop: the lock is polled with a timer, so the loop keeps running while
// another process holds it, and a cancelled waiter stops waiting.

#include <chrono>
#include <filesystem>
#include <optional>

#include "morv/async/task.hpp"
#include "morv/async/timeout.hpp"
#include "morv/util/lockfile.hpp"

namespace morv {
class Logger;
}

namespace morv::async {

struct FileLockOptions {
  // Give up with LockfileError after this long; nothing: wait without limit.
  std::optional<Duration> timeout;
  Duration poll_interval = std::chrono::milliseconds(50);
  // Log a warning each time this much more waiting has passed (nothing: never).
  std::optional<Duration> warn_every;
};

Task<Lockfile> acquire_lockfile(std::filesystem::path protected_path, FileLockOptions options = {},
                                const Logger* log = nullptr);

}  // namespace morv::async
