/*
 * Lets tasks pass at once while the flag is up, and otherwise queues them until woken or
 * cancelled.
 */
#include "morv/async/event.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace morv::async {

void Event::set() {
  set_ = true;
  waiters_.wake_all();
}

Task<void> Event::wait() {
  if (set_) co_return;
  bool woken = co_await waiters_.wait();
  if (!woken) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace morv::async
