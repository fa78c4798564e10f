#pragma once
// The HTTPS and secure WebSocket plumbing under RpcServer and RpcClient,
// kept behind plain types so that one translation unit holds the transport
// library. Internal to morv_rpc. Loop-only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "morv/async/task.hpp"
#include "morv/rpc/rpc_tls.hpp"

namespace morv::rpc::detail {

struct HttpAnswer {
  unsigned status = 200;
  std::string body;
};
// Route path and body in, answer out. Must not throw.
using HttpHandler = std::function<async::Task<HttpAnswer>(std::string path, std::string body)>;

// A mutually authenticated HTTPS listener serving POST requests.
class HttpsListener {
 public:
  // Binds and starts accepting. Throws std::system_error or std::runtime_error.
  HttpsListener(async::Executor ex, const RpcTlsFiles& tls, const std::string& host, std::uint16_t port,
                std::size_t body_limit, HttpHandler handler);
  ~HttpsListener();
  std::uint16_t port() const;
  // Stops accepting and ends open connections.
  void close();
  async::Task<void> await_closed();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One POST over a new mutually authenticated connection; the answer's status
// and body. Throws std::system_error for transport failures.
async::Task<HttpAnswer> https_post(const RpcTlsFiles& tls, std::string host, std::uint16_t port, std::string path,
                                   std::string body);

// A client WebSocket over mutually authenticated TLS.
class SecureWebSocket {
 public:
  // Largest message accepted, in bytes: far above any message the daemon
  // relays, small enough that a runaway peer cannot exhaust memory.
  static constexpr std::size_t kMessageLimit = 52428800;

  explicit SecureWebSocket(async::Executor ex, const RpcTlsFiles& tls);
  ~SecureWebSocket();
  // Dials wss://host:port with keep-alive pings every `heartbeat` seconds.
  // Throws std::system_error.
  async::Task<void> connect(std::string host, std::uint16_t port, double heartbeat);
  // The next text message; nothing when the link ended (`error` set to its
  // text when it ended by an error). Binary messages are skipped.
  async::Task<std::optional<std::string>> read_text(std::string& error);
  // Throws std::system_error.
  async::Task<void> write_text(std::string text);
  bool is_open() const;
  // Ends the link at once (the reader returns nothing).
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morv::rpc::detail
