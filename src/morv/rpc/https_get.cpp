// One HTTPS GET of an outside service.
#include "morv/rpc/rpc_transport.hpp"

#include <charconv>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "morv/async/timeout.hpp"
#include "morv/rpc/https_stream.hpp"

namespace morv::rpc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using async::use_nothrow;
using detail::TlsStream;

// Uses the connection for a single exchange and then drops it. A failing step throws, while an
// HTTP error status comes back as an ordinary answer for the caller to judge. `tls` stays in the
// coroutine's frame, so the context outlives the stream built on it.
async::Task<HttpAnswer> get_once(std::shared_ptr<TlsContext> tls, detail::ParsedUrl url, std::size_t max_body,
                                 std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  TlsStream stream(ex, tls->impl().ctx);
  prepare_client_link(*tls, stream.native_handle(), url.host);
  auto endpoints = co_await detail::resolve(url.host, url.port);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // Every step from here on shares the one deadline.
  tcp_layer.expires_at(deadline);
  co_await tcp_layer.async_connect(endpoints, use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, use_awaitable);
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, url.host_field);
  req.keep_alive(false);
  co_await http::async_write(stream, req, use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body longer than `max_body` makes the read below fail instead of filling memory.
  parser.body_limit(max_body);
  co_await http::async_read(stream, buffer, parser, use_awaitable);
  auto res = parser.release();
  // The answer is already complete here, so the TLS goodbye gets one second of its own and its
  // error is ignored: a server that simply drops the connection does not spoil the result.
  tcp_layer.expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(use_nothrow);
  co_return HttpAnswer{static_cast<unsigned>(res.result_int()), std::move(res.body())};
}

}  // namespace

async::Task<HttpAnswer> https_get(std::shared_ptr<TlsContext> tls, std::string url, std::size_t max_body,
                                  std::chrono::steady_clock::duration timeout) {
  detail::ParsedUrl parsed = detail::parse_url(url, /*allow_http=*/false);
  // Fixed before the lookup starts, so that time spent resolving the name comes off what is left
  // for the socket.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The stream's deadline bounds the socket; the outer limit also covers
  // the name lookup.
  auto answer = co_await async::with_timeout(get_once(std::move(tls), std::move(parsed), max_body, deadline), timeout);
  // An empty result means the outer limit ran out first; it is turned into an exception so that
  // callers see a timeout as a failure.
  if (!answer) throw boost::system::system_error(asio::error::timed_out);
  co_return std::move(*answer);
}

}  // namespace morv::rpc

