#pragma once
// The ending every service program shares.

#include <functional>
#include <string_view>

#include "morv/async/task.hpp"

namespace boost::asio {
class io_context;
}

namespace morv::server {

class Service;

// Installs the service's process-wide state (its signal handlers) and runs
// it on `io` until it ends, then stops the loop: the armed signal handlers
// keep the loop busy, so it would not end by itself after a stop signal.
// Rethrows the service's failure.
void run_service(boost::asio::io_context& io, Service& service);

// Runs a program's main task on a new event loop until the task ends and
// gives its result; the task's failure is rethrown. The loop ends with the
// task even when other work (signal handlers, servers) is still armed.
int async_run(const std::function<async::Task<int>()>& main);

// A service program's main around `body`: 0 when it returns; 2 and the
// message for a command-line error; 1 and "{program}: {error}" for any other
// failure.
int service_main(std::string_view program, const std::function<void()>& body);

}  // namespace morv::server
