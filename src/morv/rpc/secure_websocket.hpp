#pragma once
// A client WebSocket over TLS, the link of services and of the command line to
// the daemon. The transport library stays in the implementation.
// Loop-only: used from the event loop of the executor it was made with; one
// read and one write may be in progress at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "morv/async/task.hpp"
#include "morv/ssl/tls_context.hpp"

namespace morv::rpc {

class SecureWebSocket {
 public:
  // Messages over `max_message` bytes end the link.
  SecureWebSocket(async::Executor ex, std::shared_ptr<TlsContext> tls, std::size_t max_message);
  ~SecureWebSocket();
  SecureWebSocket(const SecureWebSocket&) = delete;
  SecureWebSocket& operator=(const SecureWebSocket&) = delete;

  // Dials wss://host:port/ with keep-alive pings every `heartbeat` seconds
  // (a peer silent for twice that long is cut off). Throws
  // boost::system::system_error (connection_refused when nobody listens).
  async::Task<void> connect(std::string host, std::uint16_t port, double heartbeat);
  // The next text message; nothing when the link ended (`error` set to its
  // text when it ended by an error). Binary messages are skipped.
  async::Task<std::optional<std::string>> read_text(std::string& error);
  // Throws boost::system::system_error.
  async::Task<void> write_text(std::string text);
  bool is_open() const;
  // Ends the link at once (the reader returns nothing).
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morv::rpc
