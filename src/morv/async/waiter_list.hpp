#pragma once
// Internal building block of the awaitable primitives: a FIFO of suspended
// tasks, each parked on a timer of its own that never expires by itself.
// Loop-only: not thread-safe.

#include <deque>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "morv/async/task.hpp"

namespace morv::async::detail {

class WaiterList {
 public:
  struct Waiter {
    explicit Waiter(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool woken = false;
  };

  // Parks the calling task until `wake_one`/`wake_all` picks it (returns
  // true) or the task is cancelled (returns false after leaving the list).
  Task<bool> wait();

  // Wakes the longest-waiting task; false when none waits.
  bool wake_one();
  void wake_all();

  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

 private:
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace morv::async::detail
