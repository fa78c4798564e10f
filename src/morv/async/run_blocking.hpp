#pragma once
// Runs blocking work (key stretching, fsync-heavy writes, database calls) on
// a thread pool and resumes the calling task on its own loop with the result
// or the exception. A cancelled caller resumes at once with
// `operation_aborted`; the work itself cannot be interrupted, runs to its end
// and its result is dropped. The callable must therefore own everything it
// touches (capture by value). Pending work keeps the loop's run() going; the
// pool is joined before the io_context is destroyed.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "morv/async/task.hpp"

namespace morv::async {

namespace detail {

// Shared between the loop (caller, cancellation) and the pool; the handler is
// touched only on the loop, where both completions and cancellation run.
template <class Handler>
struct BlockingCall {
  explicit BlockingCall(Handler h) : handler(std::move(h)) {}
  std::optional<Handler> handler;
};

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, bool, R>;

template <class R, class F>
BlockingValue<R> invoke_blocking(F& fn) {
  if constexpr (std::is_void_v<R>) {
    fn();
    return true;
  } else {
    return fn();
  }
}

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using V = detail::BlockingValue<R>;
  using Signature = void(std::exception_ptr, std::optional<V>);

  auto initiate = [&pool](auto handler, F work) {
    using H = decltype(handler);
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto call = std::make_shared<detail::BlockingCall<H>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([call, ex](asio::cancellation_type) {
        asio::post(ex, [call] {
          if (!call->handler) return;
          auto h = std::move(*call->handler);
          call->handler.reset();
          auto own_slot = asio::get_associated_cancellation_slot(h);
          if (own_slot.is_connected()) own_slot.clear();
          std::move(h)(std::make_exception_ptr(
                           boost::system::system_error(asio::error::operation_aborted)),
                       std::optional<V>());
        });
      });
    }
    asio::post(pool, [call, ex, work = std::move(work),
                      guard = asio::make_work_guard(ex)]() mutable {
      std::exception_ptr error;
      std::optional<V> value;
      try {
        value.emplace(detail::invoke_blocking<R>(work));
      } catch (...) {
        error = std::current_exception();
      }
      asio::dispatch(ex, [call, error, value = std::move(value)]() mutable {
        if (!call->handler) return;
        auto h = std::move(*call->handler);
        call->handler.reset();
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(error, std::move(value));
      });
    });
  };

  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      initiate, asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace morv::async
