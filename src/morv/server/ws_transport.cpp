// The WebSocket dialer and the options of every link (see ws_stream.hpp for
// where the rest of the transport is).
#include "morv/server/ws_transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdexcept>

#include "morv/server/ws_stream.hpp"
#include "morv/ssl/tls_context_impl.hpp"

namespace morv {
namespace ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using async::Task;
using async::use_nothrow;

std::string host_text(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

void apply_options(Ws& ws, const WsOptions& options) {
  // The limit is enforced by the read buffer instead (see read()): a message
  // refused by the stream itself fails the link at once, and the reason is
  // then lost to whatever error the TLS shutdown meets.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = options.handshake_timeout;
  if (options.ping_interval) {
    // Beast pings after half the idle time without traffic.
    t.idle_timeout = 2 * *options.ping_interval;
    t.keep_alive_pings = true;
  } else {
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  ws.set_option(t);
}

}  // namespace ws_detail

using namespace ws_detail;

std::string normalize_host(const std::string& host) {
  beast::error_code ec;
  const auto a = asio::ip::make_address(host, ec);
  return ec ? host : host_text(a);
}

Task<std::shared_ptr<WsTransport>> dial_ws(std::shared_ptr<TlsContext> tls, std::string host, std::uint16_t port,
                                           std::string path, WsOptions options) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  Ws ws(beast::tcp_stream(ex), tls->impl().ctx);
  beast::get_lowest_layer(ws).expires_after(options.handshake_timeout);
  tcp::endpoint endpoint;
  if (options.local_address) {
    // Bound first, so one endpoint of the local address's family is tried.
    const auto local = asio::ip::make_address(*options.local_address);
    std::optional<tcp::endpoint> target;
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6() == local.is_v6()) {
        target = r.endpoint();
        break;
      }
    }
    if (!target) throw std::runtime_error("no address of the local address's family for " + host);
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.open(target->protocol());
    socket.bind(tcp::endpoint(local, 0));
    co_await beast::get_lowest_layer(ws).async_connect(*target, asio::use_awaitable);
    endpoint = *target;
  } else {
    endpoint = co_await beast::get_lowest_layer(ws).async_connect(results, asio::use_awaitable);
  }
  prepare_client_link(*tls, ws.next_layer().native_handle(), host);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  beast::get_lowest_layer(ws).expires_never();
  apply_options(ws, options);
  const std::string host_header = endpoint.address().is_v6() ? "[" + host + "]" : host;
  co_await dial_handshake(ws, host_header + ":" + std::to_string(port), path);
  co_return std::make_shared<BeastTransport>(std::move(ws), host_text(endpoint.address()), endpoint.port(),
                                                  options.max_message);
}

}  // namespace morv
