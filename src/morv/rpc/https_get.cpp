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

constexpr std::uint16_t kHttpsPort = 443;

struct HttpsUrl {
  std::string host;  // without brackets
  std::uint16_t port = kHttpsPort;
  std::string host_field;  // the Host header: bracketed IPv6, port unless 443
  std::string target = "/";
};

HttpsUrl parse_https_url(std::string_view url) {
  auto bad = [&](const char* why) {
    return std::invalid_argument("not a usable https URL (" + std::string(why) + "): " + std::string(url));
  };
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) throw bad("scheme");
  std::string_view rest = url.substr(kScheme.size());
  // Nothing that could end the request line or a header reaches the request.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw bad("blank or control character");
  }
  rest = rest.substr(0, rest.find('#'));
  const std::size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  HttpsUrl out;
  if (path_start != std::string_view::npos) {
    out.target = std::string(rest.substr(path_start));
    if (out.target.front() == '?') out.target.insert(0, "/");
  }
  if (authority.find('@') != std::string_view::npos) throw bad("user information");
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw bad("unclosed bracket");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw bad("text after the address");
      port_text = after.substr(1);
      has_port = true;
    }
    out.host_field = "[" + out.host + "]";
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    out.host = std::string(authority.substr(0, colon));
    out.host_field = out.host;
  }
  if (out.host.empty()) throw bad("no host");
  if (has_port) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      throw bad("port");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  if (out.port != kHttpsPort) out.host_field += ":" + std::to_string(out.port);
  return out;
}

async::Task<HttpAnswer> get_once(std::shared_ptr<TlsContext> tls, HttpsUrl url, std::size_t max_body,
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
  parser.body_limit(max_body);
  co_await http::async_read(stream, buffer, parser, use_awaitable);
  auto res = parser.release();
  tcp_layer.expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(use_nothrow);
  co_return HttpAnswer{static_cast<unsigned>(res.result_int()), std::move(res.body())};
}

}  // namespace

async::Task<HttpAnswer> https_get(std::shared_ptr<TlsContext> tls, std::string url, std::size_t max_body,
                                  std::chrono::steady_clock::duration timeout) {
  HttpsUrl parsed = parse_https_url(url);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The stream's deadline bounds the socket; the outer limit also covers
  // the name lookup.
  auto answer = co_await async::with_timeout(get_once(std::move(tls), std::move(parsed), max_body, deadline), timeout);
  if (!answer) throw boost::system::system_error(asio::error::timed_out);
  co_return std::move(*answer);
}

}  // namespace morv::rpc

