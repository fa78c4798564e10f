// The listener's WebSocket handshake (the dialer's is in ws_handshake.cpp).
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "morv/server/ws_stream.hpp"

namespace morv::ws_detail {

namespace beast = boost::beast;
namespace http = beast::http;

async::Task<beast::error_code> accept_handshake(Ws& ws, const http::request<http::string_body>& req) {
  auto [ec] = co_await ws.async_accept(req, async::use_nothrow);
  co_return ec;
}

}  // namespace morv::ws_detail
