/*
 * Grants the mutex or a semaphore unit at once when it is free and nobody queues, and otherwise
 * suspends the task in the waiter list. Release wakes one waiter and leaves the state untouched,
 * since ownership passes directly.
 */
#include "morv/async/mutex.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace morv::async {

namespace {
[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}
}  // namespace

Task<Mutex::Guard> Mutex::lock() {
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return Guard(this);
  }
  // A wake is a hand-over: the mutex stays locked on our behalf.
  bool woken = co_await waiters_.wait();
  if (!woken) throw_aborted();
  co_return Guard(this);
}

Mutex::Guard Mutex::try_lock() {
  if (locked_ || !waiters_.empty()) return Guard();
  locked_ = true;
  return Guard(this);
}

void Mutex::unlock() {
  // `locked_` drops only when nobody was woken; clearing it during a hand-over would let a second
  // task in.
  if (!waiters_.wake_one()) locked_ = false;
}

Task<Semaphore::Guard> Semaphore::acquire() {
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    co_return Guard(this);
  }
  bool woken = co_await waiters_.wait();
  if (!woken) throw_aborted();
  co_return Guard(this);
}

Semaphore::Guard Semaphore::try_acquire() {
  if (available_ == 0 || !waiters_.empty()) return Guard();
  --available_;
  return Guard(this);
}

void Semaphore::release() {
  // With no units free and one waiter, a release leaves the count at 0.
  if (!waiters_.wake_one()) ++available_;
}

}  // namespace morv::async
