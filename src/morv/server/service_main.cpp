/*
 * Drives a coroutine to its end from blocking code and turns the outcome into an exit status: a
 * failure handed to the completion handler is kept, then rethrown once the loop has stopped, so
 * that it can reach the catch clauses in service_main.
 */
#include "morv/server/service_main.hpp"

#include <exception>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morv/async/task_identity.hpp"
#include "morv/server/service.hpp"
#include "morv/util/config_cli.hpp"
#include "morv/util/signals.hpp"

namespace morv::server {

void run_service(boost::asio::io_context& io, Service& service) {
  service.setup_process_global_state();
  std::exception_ptr failure;
  // The service's own task, called "main" while tasks are told apart.
  const async::Executor ex = async::identify_task(io.get_executor(), "main");
  // The handler writes into this stack frame by reference, which holds because io.run() below
  // keeps the frame alive. The exception is stored first so that the loop is stopped on failure
  // too.
  boost::asio::co_spawn(ex, service.run(), [&failure, &io](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

int async_run(const std::function<async::Task<int>()>& main) {
  boost::asio::io_context io{1};
  std::exception_ptr failure;
  int result = 0;
  boost::asio::co_spawn(io, main(), [&](std::exception_ptr e, int value) {
    failure = e;
    result = value;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

int service_main(std::string_view program, const std::function<void()>& body) {
  ignore_sigpipe();
  try {
    body();
    return 0;
  } catch (const CommandLineError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace morv::server
