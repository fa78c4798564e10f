// One request of any method to an outside service, optionally through an
// HTTP CONNECT proxy.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "morv/async/timeout.hpp"
#include "morv/rpc/https_stream.hpp"
#include "morv/rpc/rpc_transport.hpp"

namespace morv::rpc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using async::use_nothrow;
using detail::ParsedUrl;
using detail::TlsStream;

std::string env_text(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool no_proxy_names(const std::string& host) {
  const std::string list = env_text("no_proxy", "NO_PROXY");
  const std::string name = lowercase(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    std::string entry = lowercase(list.substr(start, end - start));
    start = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (name == entry || (name.size() > entry.size() && name.ends_with("." + entry))) return true;
  }
  return false;
}

http::verb verb_of(const std::string& method) {
  if (method == "GET") return http::verb::get;
  if (method == "POST") return http::verb::post;
  if (method == "PUT") return http::verb::put;
  throw std::invalid_argument("unsupported method: " + method);
}

// Opens the TCP link to the URL's server, directly or through a tunnel.
async::Task<void> open_link(beast::tcp_stream& tcp, const ParsedUrl& url,
                            const std::optional<std::pair<std::string, std::uint16_t>>& proxy) {
  const std::string& host = proxy ? proxy->first : url.host;
  const std::uint16_t port = proxy ? proxy->second : url.port;
  auto endpoints = co_await detail::resolve(host, port);
  co_await tcp.async_connect(endpoints, use_awaitable);
  if (!proxy) co_return;
  const std::string authority = url.host_field.find(':') == std::string::npos || url.host_field.ends_with(']')
                                    ? url.host_field + ":" + std::to_string(url.port)
                                    : url.host_field;
  http::request<http::empty_body> connect{http::verb::connect, authority, 11};
  connect.set(http::field::host, authority);
  co_await http::async_write(tcp, connect, use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(tcp, buffer, parser, use_awaitable);
  const unsigned status = parser.get().result_int();
  if (status != 200) throw std::runtime_error("the proxy refused the tunnel: status " + std::to_string(status));
  if (buffer.size() != 0) throw std::runtime_error("the proxy sent data before the tunnel opened");
}

template <class Stream>
async::Task<HttpAnswer> exchange(Stream& stream, const ParsedUrl& url, const OutsideRequest& request,
                                 std::size_t max_body) {
  http::request<http::string_body> req{verb_of(request.method), url.target, 11};
  req.set(http::field::host, url.host_field);
  for (const auto& [name, value] : request.headers) {
    for (char c : name + value) {
      if (c == '\r' || c == '\n') throw std::invalid_argument("header with a line break: " + name);
    }
    req.set(name, value);
  }
  if (request.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *request.json_body;
  }
  req.keep_alive(false);
  req.prepare_payload();
  co_await http::async_write(stream, req, use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  co_await http::async_read(stream, buffer, parser, use_awaitable);
  auto res = parser.release();
  co_return HttpAnswer{static_cast<unsigned>(res.result_int()), std::move(res.body())};
}

async::Task<HttpAnswer> request_once(std::shared_ptr<TlsContext> tls, ParsedUrl url, OutsideRequest request,
                                     std::size_t max_body, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  const auto proxy =
      request.use_proxy && request.method == "GET" && url.https ? https_proxy_for(url.host) : std::nullopt;
  if (!url.https) {
    beast::tcp_stream tcp(ex);
    tcp.expires_at(deadline);
    co_await open_link(tcp, url, std::nullopt);
    HttpAnswer answer = co_await exchange(tcp, url, request, max_body);
    beast::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return answer;
  }
  TlsStream stream(ex, tls->impl().ctx);
  prepare_client_link(*tls, stream.native_handle(), url.host);
  auto& tcp = beast::get_lowest_layer(stream);
  // Every step from here on shares the one deadline.
  tcp.expires_at(deadline);
  co_await open_link(tcp, url, proxy);
  co_await stream.async_handshake(asio::ssl::stream_base::client, use_awaitable);
  HttpAnswer answer = co_await exchange(stream, url, request, max_body);
  tcp.expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(use_nothrow);
  co_return answer;
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> https_proxy_for(const std::string& host) {
  std::string proxy = env_text("https_proxy", "HTTPS_PROXY");
  if (proxy.empty() || no_proxy_names(host)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  const ParsedUrl parsed = detail::parse_url(proxy, /*allow_http=*/true);
  return std::make_pair(parsed.host, parsed.port);
}

async::Task<HttpAnswer> outside_request(std::shared_ptr<TlsContext> tls, OutsideRequest request, std::size_t max_body,
                                        std::chrono::steady_clock::duration timeout) {
  ParsedUrl url = detail::parse_url(request.url, request.allow_http);
  verb_of(request.method);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The stream's deadline bounds the sockets; the outer limit also covers
  // the name lookups.
  auto answer = co_await async::with_timeout(
      request_once(std::move(tls), std::move(url), std::move(request), max_body, deadline), timeout);
  if (!answer) throw boost::system::system_error(asio::error::timed_out);
  co_return std::move(*answer);
}

}  // namespace morv::rpc
