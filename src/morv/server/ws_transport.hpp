#pragma once
// One open WebSocket over TLS, and the listener and dialer that make them.
// This header is all the rest of the system sees of the WebSocket library;
// only its implementation (ws_transport.cpp and the files that ws_stream.hpp
// lists) instantiates it, in parts that compile in parallel.
//
// Every link carries one message per WebSocket frame (no fragmentation, no
// compression) and refuses incoming messages over `WsOptions::max_message`.
// Loop-only: a transport and a server are used from the event loop that made
// them. A transport allows one read and one write (or close) at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/protocols/shared_protocol.hpp"
#include "morv/ssl/tls_context.hpp"

namespace morv {

struct WsReadResult {
  enum class Kind {
    binary,   // data holds one binary message
    text,     // data holds one text message
    closed,   // the peer closed: close_code and close_reason are its own
    too_big,  // the peer sent a message over the limit; the link is closing with 1009
    error,    // the link failed; error_text says how
  };
  Kind kind = Kind::error;
  Bytes data;
  std::uint16_t close_code = 0;
  std::string close_reason;
  std::string error_text;
};

class WsTransport {
 public:
  virtual ~WsTransport() = default;
  // Waits without a time limit; a dead link completes with closed or error.
  virtual async::Task<WsReadResult> read() = 0;
  // One frame; an empty text on success, else what failed.
  virtual async::Task<std::string> write(Bytes bytes, bool binary) = 0;
  // One ping frame (the peer's pong is not awaited); an empty text on
  // success, else what failed. It counts as a write.
  virtual async::Task<std::string> ping() = 0;
  // Sends a close frame with the code and reason and waits for the peer's,
  // at most `limit`; then the socket is shut whatever happened.
  virtual async::Task<void> close(std::uint16_t code, std::string reason, std::chrono::seconds limit) = 0;
  // Shuts the socket now; pending operations complete with errors.
  virtual void abort() = 0;
  // The remote host (IPv4-mapped IPv6 given as IPv4) and port.
  virtual const std::string& remote_host() const = 0;
  virtual std::uint16_t remote_port() const = 0;
  // "TLSv1.3", ...; "unknown" without TLS.
  virtual std::string tls_version() const = 0;
  // The certificate the peer presented, DER.
  virtual const Bytes& peer_cert_der() const = 0;
};

struct WsOptions {
  std::size_t max_message = max_message_size;
  // Pings after this long without traffic; a peer that answers none within
  // the same time again is cut off.
  std::optional<std::chrono::seconds> ping_interval;
  // TLS, HTTP upgrade and WebSocket handshake together.
  std::chrono::seconds handshake_timeout{30};
  // Listener only: while this many accepted sockets are open, the listener
  // stops accepting (new sockets wait in the system's backlog) and resumes
  // once fewer are open. Each listening socket may have one accept already
  // under way when the limit is reached, so the count can pass the limit by
  // at most the number of listening sockets less one.
  std::optional<std::size_t> accept_pause_at;
  // Dialer only: the local address to dial from (a second loopback address
  // lets tests reach a listener as a host other than localhost).
  std::optional<std::string> local_address;
};

// Dials wss://host:port/path. Throws boost::system::system_error (or
// std::runtime_error) when the link cannot be made.
async::Task<std::shared_ptr<WsTransport>> dial_ws(std::shared_ptr<TlsContext> tls, std::string host,
                                                  std::uint16_t port, std::string path, WsOptions options);

// A TLS listener whose one route upgrades GET `path` to a WebSocket link.
class WsServer {
 public:
  // A refusal before the upgrade: the HTTP status and the body text.
  struct Refusal {
    unsigned status;
    std::string text;
  };
  // Called with the remote host before the upgrade; a refusal ends the request.
  using PreUpgrade = std::function<std::optional<Refusal>(const std::string& remote_host)>;
  // Runs as its own task for the whole life of the link.
  using Handler = std::function<async::Task<void>(std::shared_ptr<WsTransport>)>;

  virtual ~WsServer() = default;
  // The bound port (the one the system chose when 0 was asked).
  virtual std::uint16_t listen_port() const = 0;
  // Accepted sockets still open (in their TLS or HTTP handshake, or linked).
  virtual std::size_t open_sockets() const = 0;
  // Whether accepting is paused at `WsOptions::accept_pause_at`.
  virtual bool accept_paused() const = 0;
  // Stops accepting and ends every link's handler task.
  virtual void close() = 0;
  // Waits until close() has finished its work. Throws std::logic_error
  // "WebServer stop not triggered" when close() was not called.
  virtual async::Task<void> await_closed() = 0;
};

// Listens on `host` ("" or "0.0.0.0" or "::": every interface, IPv4 and IPv6
// on the same port) and `port` (0: any).
async::Task<std::shared_ptr<WsServer>> start_ws_server(std::string host, std::uint16_t port, std::string path,
                                                       std::shared_ptr<TlsContext> tls, WsOptions options,
                                                       WsServer::PreUpgrade pre_upgrade, WsServer::Handler handler);

// The text of an address with IPv4-mapped IPv6 forms given as IPv4.
std::string normalize_host(const std::string& host);

}  // namespace morv
