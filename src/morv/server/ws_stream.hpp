#pragma once
// For the WebSocket transport's own translation units only: the stream
// types, the WebSocket handshakes and the link over them. Each of
// ws_transport.cpp (dialer), ws_handshake.cpp, ws_accept.cpp, ws_listener.cpp
// and ws_link.cpp instantiates its own part of the library, so that none takes
// long to compile (docs/architecture.md, "Compile time").

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "morv/server/ws_transport.hpp"

namespace morv::ws_detail {

using SslStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Ws = boost::beast::websocket::stream<SslStream>;

// The text of an address with IPv4-mapped IPv6 forms given as IPv4.
std::string host_text(const boost::asio::ip::address& a);

// Message limits, fragmentation and timeouts of a link about to shake hands.
void apply_options(Ws& ws, const WsOptions& options);

// The WebSocket handshakes over a TLS link (ws_handshake.cpp, ws_accept.cpp). The dialer's
// sends `target` to `host` (the Host header) and throws
// boost::system::system_error when refused; the listener's answers an upgrade
// request and gives what failed.
async::Task<void> dial_handshake(Ws& ws, std::string host, std::string target);
async::Task<boost::beast::error_code> accept_handshake(Ws& ws,
                                                       const boost::beast::http::request<boost::beast::http::string_body>& req);

// One open link (ws_link.cpp).
class BeastTransport final : public WsTransport {
 public:
  BeastTransport(Ws ws, std::string host, std::uint16_t port, std::size_t max_message);

  async::Task<WsReadResult> read() override;
  async::Task<std::string> write(Bytes bytes, bool binary) override;
  async::Task<std::string> ping() override;
  async::Task<void> close(std::uint16_t code, std::string reason, std::chrono::seconds limit) override;
  void abort() override;

  const std::string& remote_host() const override { return host_; }
  std::uint16_t remote_port() const override { return port_; }
  std::string tls_version() const override;
  const Bytes& peer_cert_der() const override { return cert_; }

 private:
  Ws ws_;
  std::string host_;
  std::uint16_t port_;
  std::size_t max_message_;
  Bytes cert_;
};

}  // namespace morv::ws_detail
