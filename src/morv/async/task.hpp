#pragma once
// The coroutine vocabulary of every program: one event loop per process
// (`boost::asio::io_context`, driven by the main thread) and tasks that are
// C++20 coroutines on it. See docs/architecture.md, "One event loop per
// program", for the rules every coroutine follows.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

namespace morv::async {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// A coroutine on the event loop.
template <class T = void>
using Task = asio::awaitable<T>;

// Completion token for I/O whose failures are expected outcomes (end of file,
// reset, aborted, closed): the error comes back as an `error_code` in a tuple
// instead of an exception.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Throws `operation_aborted` when the running task has been asked to cancel.
// For loops that do work without awaiting anything that would notice.
Task<void> throw_if_cancelled();

// True when `e` is the `operation_aborted` a cancelled task ends with.
bool is_cancellation(const std::exception_ptr& e);

// The text of `e` for a log line ("unknown exception" when it is no
// std::exception).
std::string describe_exception(const std::exception_ptr& e);

}  // namespace morv::async
