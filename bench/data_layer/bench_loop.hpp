#pragma once
// Shared by the data-layer benchmarks: running tasks to their end on one
// loop (servers on it keep serving meanwhile), and 4-byte big-endian keys.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/async/task.hpp"
#include "morv/util/hex.hpp"

namespace morv::data_layer::bench {

inline Bytes be32(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

class BenchLoop {
 public:
  template <class T>
  T run(async::Task<T> task) {
    std::optional<T> result;
    run_void(keep(std::move(task), &result));
    return std::move(*result);
  }
  void run_void(async::Task<void> task) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    if (io_.stopped()) io_.restart();
    while (!done) io_.run_one();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  template <class T>
  static async::Task<void> keep(async::Task<T> task, std::optional<T>* out) {
    T value = co_await std::move(task);
    out->emplace(std::move(value));
  }

  boost::asio::io_context io_{1};
};

}  // namespace morv::data_layer::bench
