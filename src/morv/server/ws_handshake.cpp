// The dialer's WebSocket handshake (the listener's is in ws_accept.cpp).
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "morv/server/ws_stream.hpp"

namespace morv::ws_detail {

async::Task<void> dial_handshake(Ws& ws, std::string host, std::string target) {
  co_await ws.async_handshake(host, target, boost::asio::use_awaitable);
}

}  // namespace morv::ws_detail
