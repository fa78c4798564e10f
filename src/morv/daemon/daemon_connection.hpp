#pragma once
// The client side of the daemon's WebSocket link, as its users need it: wait
// for the link, send a request and get the reply. DaemonProxy is the real
// one; tests stand in with their own.

#include <chrono>

#include "morv/util/json.hpp"

namespace morv::daemon {

class DaemonConnection {
 public:
  virtual ~DaemonConnection() = default;
  // True once a connection is established; false when none is within
  // `timeout`.
  virtual bool wait_established(std::chrono::milliseconds timeout) = 0;
  // Sends a request message and returns the daemon's reply message (its
  // answer is under "data"). Throws when no reply comes within `timeout` or
  // the link fails.
  virtual Json send_request(const Json& request, std::chrono::milliseconds timeout) = 0;
  // Ends the link and waits for its work to stop.
  virtual void close() = 0;
};

}  // namespace morv::daemon
