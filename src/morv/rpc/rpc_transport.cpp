// The HTTPS client's POST to our own services (see https_stream.hpp for
// where the rest of the RPC transport is).
#include "morv/rpc/rpc_transport.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "morv/rpc/https_stream.hpp"

namespace morv::rpc::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using async::use_nothrow;
using asio::use_awaitable;

async::Task<tcp::resolver::results_type> resolve(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  co_return co_await resolver.async_resolve(host, std::to_string(port), use_awaitable);
}

// g++ 12 warns falsely (-Wmismatched-new-delete) about this coroutine's frame,
// which the loop's allocator makes with aligned_alloc and frees with the
// matching free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<HttpAnswer> https_post(std::shared_ptr<TlsContext> tls, std::string host, std::uint16_t port,
                                   std::string path, std::string body) {
  auto ex = co_await asio::this_coro::executor;
  TlsStream stream(ex, tls->impl().ctx);
  prepare_client_link(*tls, stream.native_handle(), host);
  auto endpoints = co_await resolve(host, port);
  beast::get_lowest_layer(stream).expires_after(kIoTimeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, host);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  co_await http::async_write(stream, req, use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer may list every connection or coin of a node; no fixed bound on
  // what our own service sends.
  parser.body_limit(boost::none);
  co_await http::async_read(stream, buffer, parser, use_awaitable);
  auto res = parser.release();
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(use_nothrow);
  co_return HttpAnswer{static_cast<unsigned>(res.result_int()), std::move(res.body())};
}
#pragma GCC diagnostic pop

}  // namespace morv::rpc::detail
