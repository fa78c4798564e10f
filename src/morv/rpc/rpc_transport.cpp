#include "morv/rpc/rpc_transport.hpp"
#include "morv/rpc/secure_websocket.hpp"

#include <charconv>
#include <chrono>
#include <list>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "morv/async/event.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/ssl/tls_context_impl.hpp"

namespace morv::rpc::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using async::use_nothrow;
using asio::use_awaitable;

namespace {

// Time a peer gets for the TLS handshake and for each request or answer; an
// idle or stalled connection then ends instead of holding a socket forever.
constexpr auto kIoTimeout = std::chrono::seconds(30);

using TlsStream = ssl::stream<beast::tcp_stream>;

async::Task<tcp::resolver::results_type> resolve(std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  co_return co_await resolver.async_resolve(host, std::to_string(port), use_awaitable);
}

}  // namespace

// ---------------------------------------------------------------- listener

struct HttpsListener::Impl : std::enable_shared_from_this<Impl> {
  Impl(async::Executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::shared_ptr<TlsContext> tls;
  std::size_t body_limit = 0;
  HttpHandler handler;
  bool closed = false;
  // Open connections; `busy` while a request is being handled, so that
  // closing ends idle connections at once and lets busy ones answer first.
  struct Connection {
    std::weak_ptr<TlsStream> stream;
    bool busy = false;
  };
  std::list<std::shared_ptr<Connection>> streams;
  async::TaskGroup connections;
  async::TaskHandle accept_task;

  async::Task<void> accept_loop() {
    auto self = shared_from_this();
    while (!closed) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) {
        if (closed || ec == asio::error::operation_aborted) break;
        continue;
      }
      auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), tls->impl().ctx);
      streams.remove_if([](const auto& c) { return c->stream.expired(); });
      auto conn = std::make_shared<Connection>(Connection{stream, false});
      streams.push_back(conn);
      connections.spawn(acceptor.get_executor(), "rpc connection", serve(stream, conn));
    }
  }

  async::Task<void> serve(std::shared_ptr<TlsStream> stream, std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    beast::get_lowest_layer(*stream).expires_after(kIoTimeout);
    auto [hs] = co_await stream->async_handshake(ssl::stream_base::server, use_nothrow);
    if (hs) co_return;  // a client without a certificate of our CA ends here
    beast::flat_buffer buffer;
    while (!closed) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(body_limit);
      beast::get_lowest_layer(*stream).expires_after(kIoTimeout);
      auto [rec, n] = co_await http::async_read(*stream, buffer, parser, use_nothrow);
      if (rec) break;
      conn->busy = true;
      auto req = parser.release();
      HttpAnswer answer;
      if (req.method() != http::verb::post) {
        answer = HttpAnswer{static_cast<unsigned>(http::status::method_not_allowed), "{}"};
      } else {
        answer = co_await handler(std::string(req.target()), std::move(req.body()));
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(answer.body);
      res.prepare_payload();
      beast::get_lowest_layer(*stream).expires_after(kIoTimeout);
      auto [wec, wn] = co_await http::async_write(*stream, res, use_nothrow);
      conn->busy = false;
      if (wec || !res.keep_alive()) break;
    }
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(1));
    co_await stream->async_shutdown(use_nothrow);
  }
};

HttpsListener::HttpsListener(async::Executor ex, std::shared_ptr<TlsContext> tls, const std::string& host,
                             std::uint16_t port, std::size_t body_limit, HttpHandler handler)
    : impl_(std::make_shared<Impl>(ex)) {
  impl_->tls = std::move(tls);
  impl_->body_limit = body_limit;
  impl_->handler = std::move(handler);
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host, std::to_string(port));
  if (results.empty()) throw std::system_error(std::make_error_code(std::errc::address_not_available), host);
  tcp::endpoint ep = results.begin()->endpoint();
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_task = async::spawn_logged(ex, "rpc accept", impl_->accept_loop());
}

HttpsListener::~HttpsListener() { close(); }

std::uint16_t HttpsListener::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpsListener::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& c : impl_->streams) {
    if (auto s = c->stream.lock(); s && !c->busy) beast::get_lowest_layer(*s).close();
  }
}

async::Task<void> HttpsListener::await_closed() {
  auto keep = impl_;
  co_await keep->accept_task.wait();
  co_await keep->connections.wait_all();
}

// ------------------------------------------------------------------ client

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

}  // namespace morv::rpc::detail

// --------------------------------------------------------------------- GET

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

// --------------------------------------------------------------- websocket

namespace morv::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using async::use_nothrow;
using detail::TlsStream;
using detail::kIoTimeout;

struct SecureWebSocket::Impl {
  Impl(async::Executor ex, std::shared_ptr<TlsContext> context, std::size_t limit)
      : tls(std::move(context)), ws(ex, tls->impl().ctx), max_message(limit) {}
  std::shared_ptr<TlsContext> tls;
  websocket::stream<TlsStream> ws;
  std::size_t max_message;
  bool open = false;
};

SecureWebSocket::SecureWebSocket(async::Executor ex, std::shared_ptr<TlsContext> tls, std::size_t max_message)
    : impl_(std::make_shared<Impl>(ex, std::move(tls), max_message)) {}

SecureWebSocket::~SecureWebSocket() { close(); }

async::Task<void> SecureWebSocket::connect(std::string host, std::uint16_t port, double heartbeat) {
  auto keep = impl_;
  auto endpoints = co_await detail::resolve(host, port);
  auto& tcp_layer = beast::get_lowest_layer(keep->ws);
  tcp_layer.expires_after(kIoTimeout);
  co_await tcp_layer.async_connect(endpoints, use_awaitable);
  prepare_client_link(*keep->tls, keep->ws.next_layer().native_handle(), host);
  co_await keep->ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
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

async::Task<std::optional<std::string>> SecureWebSocket::read_text(std::string& error) {
  auto keep = impl_;
  while (keep->open) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await keep->ws.async_read(buffer, use_nothrow);
    if (ec) {
      keep->open = false;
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
  co_await keep->ws.async_write(asio::buffer(text), use_awaitable);
}

bool SecureWebSocket::is_open() const { return impl_->open; }

void SecureWebSocket::close() {
  impl_->open = false;
  beast::get_lowest_layer(impl_->ws).close();
}

}  // namespace morv::rpc
