#pragma once
// Timed waits for tests that run on the event loop. They are the waits of
// test_collateral.hpp, but they pause the calling task instead of the
// thread, so that the loop itself can make the awaited condition come true.
// The function waited on may be plain or a task (it is then awaited).
//
//   EXPECT_TRUE(co_await testing::co_time_out_assert(5, [&] { return node.height(); }, 3u));

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "morv/async/queue.hpp"
#include "morv/async/task.hpp"
#include "morv/async/timeout.hpp"
#include "morv/protocols/protocol_message_types.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "support/test_collateral.hpp"

namespace morv::testing {

namespace detail {

template <class R>
struct WaitedValue {
  using type = R;
  static constexpr bool is_task = false;
};
template <class X>
struct WaitedValue<async::Task<X>> {
  using type = X;
  static constexpr bool is_task = true;
};

template <class F>
using waited_value_t = typename WaitedValue<std::invoke_result_t<F&>>::type;

// One call of `f`, awaited when it is a task.
template <class F>
async::Task<std::optional<waited_value_t<F>>> call_once(F* f) {
  std::optional<waited_value_t<F>> result;
  if constexpr (WaitedValue<std::invoke_result_t<F&>>::is_task) {
    auto task = (*f)();
    waited_value_t<F> value = co_await std::move(task);
    result.emplace(std::move(value));
  } else {
    result.emplace((*f)());
  }
  co_return result;
}

inline async::Duration seconds(double s) {
  return std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(s));
}

}  // namespace detail

// Calls `f` until its value equals `expected` (equality, not truth), pausing
// `interval` seconds between calls, for at most the adjusted timeout; fails
// with "Timed assertion timed out after {timeout} seconds: expected {value},
// got {value}".
template <class F, class T>
async::Task<::testing::AssertionResult> co_time_out_assert_custom_interval(double timeout, double interval, F f,
                                                                         T expected) {
  const double limit = *adjusted_timeout(timeout);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto result = co_await detail::call_once(&f);
    if (*result == expected) co_return ::testing::AssertionSuccess();
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= limit) {
      co_return ::testing::AssertionFailure() << "Timed assertion timed out after " << limit << " seconds: expected "
                                              << ::testing::PrintToString(expected) << ", got "
                                              << ::testing::PrintToString(*result);
    }
    co_await async::sleep(detail::seconds(interval));
  }
}

template <class F, class T>
async::Task<::testing::AssertionResult> co_time_out_assert(double timeout, F f, T expected) {
  // The call is made outside the await: a closure moved into an awaited
  // call must not be a temporary of the co_await expression.
  auto wait = co_time_out_assert_custom_interval(timeout, 0.05, std::move(f), std::move(expected));
  auto result = co_await std::move(wait);
  co_return result;
}

template <class F>
async::Task<::testing::AssertionResult> co_time_out_assert(double timeout, F f) {
  auto wait = co_time_out_assert_custom_interval(timeout, 0.05, std::move(f), true);
  auto result = co_await std::move(wait);
  co_return result;
}

// Waits for a value other than none (an empty optional or a null pointer);
// fails with "Timed assertion timed out".
template <class F>
async::Task<::testing::AssertionResult> co_time_out_assert_not_none(double timeout, F f) {
  const double limit = *adjusted_timeout(timeout);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto result = co_await detail::call_once(&f);
    if (static_cast<bool>(*result)) co_return ::testing::AssertionSuccess();
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= limit) {
      co_return ::testing::AssertionFailure() << "Timed assertion timed out";
    }
    co_await async::sleep(detail::seconds(0.05));
  }
}

// A condition for the waits above over a queue of received messages: false
// while fewer than `count` messages are queued; else it takes `count`
// messages (stopping at the first of another kind) and is true when all of
// them were of `kind`. The queue must outlive the condition.
inline std::function<bool()> time_out_messages(async::Queue<Message>& queue, ProtocolMessageTypes kind,
                                               std::size_t count = 1) {
  return [&queue, kind, count] {
    if (queue.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::optional<Message> message = queue.try_pop();
      if (!message || message->type.value() != static_cast<std::uint8_t>(kind)) return false;
    }
    return true;
  };
}

}  // namespace morv::testing
