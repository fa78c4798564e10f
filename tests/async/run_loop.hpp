#pragma once
// Test helper: runs one task to its end on a fresh io_context and returns its
// result (or rethrows its exception).

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/async/task.hpp"

namespace morv::async::testing {

template <class T>
T run_loop(boost::asio::io_context& io, Task<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
  });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_loop(boost::asio::io_context& io, Task<void> task) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
}

}  // namespace morv::async::testing
