// An open WebSocket link: the frames it reads and writes. The dialer is in
// ws_transport.cpp, the listener in ws_listener.cpp.
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "morv/async/timeout.hpp"
#include "morv/server/ws_stream.hpp"

namespace morv::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using async::Task;
using async::use_nothrow;

namespace {

// Gives the peer's certificate as DER, or empty bytes when it presented none.
// SSL_get1_peer_certificate hands over a reference of its own, so every path past the null check
// must reach X509_free.
Bytes peer_certificate(SslStream& s) {
  X509* cert = SSL_get1_peer_certificate(s.native_handle());
  if (cert == nullptr) return {};
  Bytes der;
  // Called with null, i2d_X509 only reports the length. The second call writes the bytes and moves
  // its pointer past them, hence the separate p.
  const int n = i2d_X509(cert, nullptr);
  if (n > 0) {
    der.resize(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
  }
  X509_free(cert);
  return der;
}

}  // namespace

BeastTransport::BeastTransport(Ws ws, std::string host, std::uint16_t port, std::size_t max_message)
    : ws_(std::move(ws)), host_(std::move(host)), port_(port), max_message_(max_message) {
  // The argument ws has been moved from by now, so the stream is reached through the member.
  cert_ = peer_certificate(ws_.next_layer());
}

Task<WsReadResult> BeastTransport::read() {
  // Holds at most one whole message: a longer one stops the read with
  // buffer_overflow, with the link still able to send its close frame.
  beast::flat_buffer buffer(max_message_);
  auto [ec, n] = co_await ws_.async_read(buffer, use_nothrow);
  WsReadResult r;
  if (!ec) {
    r.kind = ws_.got_binary() ? WsReadResult::Kind::binary : WsReadResult::Kind::text;
    auto data = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    // Copied out, because the buffer ends with this coroutine.
    r.data.assign(p, p + data.size());
  } else if (ec == websocket::error::closed) {
    r.kind = WsReadResult::Kind::closed;
    r.close_code = ws_.reason().code;
    r.close_reason = std::string(ws_.reason().reason.c_str());
  } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    // apply_options turns the stream's own limit off, so an oversized message normally shows up as
    // buffer_overflow. The 1009 is set here, not received from the peer.
    r.kind = WsReadResult::Kind::too_big;
    r.close_code = websocket::close_code::too_big;
    r.error_text = ec.message();
  } else {
    r.kind = WsReadResult::Kind::error;
    r.error_text = ec.message();
  }
  co_return r;
}

Task<std::string> BeastTransport::write(Bytes bytes, bool binary) {
  // The text or binary choice is a setting of the stream, so it is made before each write.
  ws_.binary(binary);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), use_nothrow);
  co_return ec ? ec.message() : std::string();
}

Task<std::string> BeastTransport::ping() {
  auto [ec] = co_await ws_.async_ping({}, use_nothrow);
  co_return ec ? ec.message() : std::string();
}

Task<void> BeastTransport::close(std::uint16_t code, std::string reason, std::chrono::seconds limit) {
  if (ws_.is_open()) {
    websocket::close_reason cr;
    cr.code = code;
    // A close frame carries at most 123 bytes of reason.
    cr.reason = reason.substr(0, cr.reason.max_size());
    auto op = ws_.async_close(cr, use_nothrow);
    // Whether the peer answered or the limit ran out makes no difference: abort() follows either
    // way.
    auto done = co_await async::with_timeout(std::move(op), limit);
    (void)done;
  }
  abort();
}

void BeastTransport::abort() {
  beast::error_code ignored;
  // Closes the TCP socket directly, without a TLS shutdown. An error, as from a socket already
  // closed, is dropped.
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

std::string BeastTransport::tls_version() const {
  // The cast is needed to reach the native handle from a const method; SSL_get_version only reads
  // it.
  const char* v = SSL_get_version(const_cast<Ws&>(ws_).next_layer().native_handle());
  return v ? v : "unknown";
}

}  // namespace morv::ws_detail
