/*
 * Suspends the calling coroutine on a steady timer bound to its own executor.
 */
#include "morv/async/timeout.hpp"

namespace morv::async {

Task<void> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace morv::async
