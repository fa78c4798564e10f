#pragma once
// A flag that tasks can wait for. `set` wakes every waiting task, even when
// the flag is cleared again before they run. Loop-only: not thread-safe.

#include "morv/async/task.hpp"
#include "morv/async/waiter_list.hpp"

namespace morv::async {

class Event {
 public:
  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  // Returns once the flag is set; throws `operation_aborted` when the waiting
  // task is cancelled first.
  Task<void> wait();

 private:
  bool set_ = false;
  detail::WaiterList waiters_;
};

}  // namespace morv::async
