// The client WebSocket: making and ending the link (its reads and writes are
// in secure_websocket_io.cpp).
#include "morv/rpc/secure_websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "morv/rpc/https_stream.hpp"

namespace morv::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
namespace ssl = asio::ssl;
using detail::kIoTimeout;

// Brings the link up in layers, name lookup, TCP, TLS, then the WebSocket upgrade, sets `open`
// only once all have succeeded, and on close or destruction clears it and closes the socket.
SecureWebSocket::SecureWebSocket(async::Executor ex, std::shared_ptr<TlsContext> tls, std::size_t max_message)
    : impl_(std::make_shared<Impl>(ex, std::move(tls), max_message)) {}

SecureWebSocket::~SecureWebSocket() { close(); }

async::Task<void> SecureWebSocket::connect(std::string host, std::uint16_t port, double heartbeat) {
  // Holds the Impl through each suspension, even if the SecureWebSocket is destroyed meanwhile.
  auto keep = impl_;
  auto endpoints = co_await detail::resolve(host, port);
  auto& tcp_layer = beast::get_lowest_layer(keep->ws);
  // One deadline covers the TCP connect and the TLS handshake together.
  tcp_layer.expires_after(kIoTimeout);
  co_await tcp_layer.async_connect(endpoints, use_awaitable);
  prepare_client_link(*keep->tls, keep->ws.next_layer().native_handle(), host);
  co_await keep->ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
  // The WebSocket layer runs its own timers from here; the old deadline left in place would cut
  // the link.
  tcp_layer.expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kIoTimeout;
  t.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(heartbeat));
  t.keep_alive_pings = true;
  keep->ws.set_option(t);
  keep->ws.read_message_max(keep->max_message);
  co_await keep->ws.async_handshake(host + ":" + std::to_string(port), "/", use_awaitable);
  keep->open = true;
}

bool SecureWebSocket::is_open() const { return impl_->open; }

// Closing the socket aborts a pending read, which read_text takes as a normal end; no close frame
// is sent.
void SecureWebSocket::close() {
  impl_->open = false;
  beast::get_lowest_layer(impl_->ws).close();
}

}  // namespace morv::rpc
