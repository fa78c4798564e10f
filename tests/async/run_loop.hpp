#pragma once
// Test helper: runs one task to its end on a fresh io_context and returns its
// result (or rethrows its exception). Results need not be
// default-constructible (a held database scope, a lock guard).

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/async/task.hpp"

namespace morv::async::testing {

inline void run_loop(boost::asio::io_context& io, Task<void> task) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
}

template <class T>
Task<void> keep_result(Task<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

template <class T>
T run_loop(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  run_loop(io, keep_result(std::move(task), &result));
  return std::move(*result);
}

}  // namespace morv::async::testing
