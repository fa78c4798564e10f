#pragma once
// Runs one task on a test's io_context to its end, driving the loop (servers
// and other tasks on it keep running meanwhile), and returns its result or
// rethrows its failure. A loop that ran out of work before is restarted.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/async/task.hpp"

namespace morv::testing {

template <class T>
T run_task(boost::asio::io_context& io, async::Task<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  if (io.stopped()) io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_task(boost::asio::io_context& io, async::Task<void> task) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (io.stopped()) io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

}  // namespace morv::testing
