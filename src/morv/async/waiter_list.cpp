#include "morv/async/waiter_list.hpp"

#include <algorithm>

#include <boost/asio/cancellation_state.hpp>

namespace morv::async::detail {

Task<bool> WaiterList::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto state = co_await asio::this_coro::cancellation_state;
  // An already cancelled task would throw at the wait below while still listed.
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  auto waiter = std::make_shared<Waiter>(ex);
  waiters_.push_back(waiter);
  // The timer only ends early: through a wake (which sets `woken`) or through
  // cancellation of the waiting task.
  co_await waiter->timer.async_wait(use_nothrow);
  if (waiter->woken) co_return true;
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) waiters_.erase(it);
  co_return false;
}

bool WaiterList::wake_one() {
  if (waiters_.empty()) return false;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->woken = true;
  w->timer.cancel();
  return true;
}

void WaiterList::wake_all() {
  while (wake_one()) {
  }
}

}  // namespace morv::async::detail
