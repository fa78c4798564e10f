// The reads and writes of the client WebSocket.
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
using async::use_nothrow;

// Reads until a text message arrives or the link ends, passing over binary ones, and writes
// strings as text messages; both directions hold the Impl while suspended.
async::Task<std::optional<std::string>> SecureWebSocket::read_text(std::string& error) {
  auto keep = impl_;
  while (keep->open) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await keep->ws.async_read(buffer, use_nothrow);
    if (ec) {
      keep->open = false;
      // A close by the peer or by our own close() is a normal end and leaves `error` as the caller
      // passed it.
      if (ec != websocket::error::closed && ec != asio::error::operation_aborted) error = ec.message();
      break;
    }
    if (!keep->ws.got_text()) continue;
    co_return beast::buffers_to_string(buffer.data());
  }
  co_return std::nullopt;
}

async::Task<void> SecureWebSocket::write_text(std::string text) {
  auto keep = impl_;
  keep->ws.text(true);
  // `asio::buffer` only points into `text`, which the coroutine frame keeps until the write ends.
  co_await keep->ws.async_write(asio::buffer(text), use_awaitable);
}

}  // namespace morv::rpc
