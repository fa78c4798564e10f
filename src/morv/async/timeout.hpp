#pragma once
// Pauses and time limits for tasks. Both honour cancellation of the calling
// task (`operation_aborted`).

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "morv/async/task.hpp"

namespace morv::async {

using Duration = std::chrono::steady_clock::duration;

Task<void> sleep(Duration d);

namespace detail {
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}
inline Task<bool> as_flag(Task<void> task) {
  co_await std::move(task);
  co_return true;
}

// Runs `task` against a timer; nothing when the timer ends first, in which
// case the task has been cancelled and has finished. The task's own failure is
// passed on at once, without waiting for the timer.
template <class R>
Task<std::optional<R>> race_timer(Task<R> task, Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto result = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, std::move(task), asio::deferred),
                    timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& [order, task_error, value, timer_error] = result;
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return std::optional<R>(std::move(value));
  }
  // The timer ended first: either it expired, or the caller was cancelled
  // and the cancellation reached the timer before the task.
  if (timer_error) throw boost::system::system_error(timer_error);
  if (task_error) {
    // The task failed on its own while being cancelled; a failure other
    // than the cancellation we caused is passed on.
    try {
      std::rethrow_exception(task_error);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }
  co_return std::nullopt;
}
}  // namespace detail

// The task's result, or nothing when `d` passes first (the task is then
// cancelled and has ended before this returns).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration d) {
  auto wrapped = co_await detail::race_timer(detail::as_optional(std::move(task)), d);
  if (!wrapped) co_return std::nullopt;
  co_return std::move(*wrapped);
}

// True when the task finished within `d`; false when it was cancelled then.
inline Task<bool> with_timeout(Task<void> task, Duration d) {
  auto done = co_await detail::race_timer(detail::as_flag(std::move(task)), d);
  co_return done.has_value();
}

}  // namespace morv::async
