// The HTTPS listener of the RPC services.
#include "morv/rpc/rpc_transport.hpp"

#include <chrono>
#include <list>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "morv/async/spawn.hpp"
#include "morv/rpc/https_stream.hpp"

namespace morv::rpc::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using async::use_nothrow;

// Held by shared_ptr because the accept loop and each connection keep a reference to it while they
// run, which may be longer than the HttpsListener lives.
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
    // Weak, because the serving coroutine owns the stream: once that ends the socket goes too, and
    // the entry is left expired.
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
      // A failed accept while the listener is open costs that one attempt; closing or cancellation
      // ends the loop.
      if (ec) {
        if (closed || ec == asio::error::operation_aborted) break;
        continue;
      }
      auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), tls->impl().ctx);
      // Entries of finished connections are cleared out here, on each new accept, so the list does
      // not grow with the number of connections ever served.
      streams.remove_if([](const auto& c) { return c->stream.expired(); });
      auto conn = std::make_shared<Connection>(Connection{stream, false});
      streams.push_back(conn);
      connections.spawn(acceptor.get_executor(), "rpc connection", serve(stream, conn));
    }
  }

  // Serves one connection: the handshake, then requests one after another until the peer leaves, a
  // deadline passes, keep-alive ends or the listener closes.
  async::Task<void> serve(std::shared_ptr<TlsStream> stream, std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    beast::get_lowest_layer(*stream).expires_after(kIoTimeout);
    auto [hs] = co_await stream->async_handshake(ssl::stream_base::server, use_nothrow);
    if (hs) co_return;  // a client without a certificate of our CA ends here
    // Lives across requests, because a read may take in bytes of the next request, which must
    // still be there on the next pass.
    beast::flat_buffer buffer;
    while (!closed) {
      // A parser reads one message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(body_limit);
      beast::get_lowest_layer(*stream).expires_after(kIoTimeout);
      auto [rec, n] = co_await http::async_read(*stream, buffer, parser, use_nothrow);
      // End of stream, a passed deadline and a body over the limit all end here, without an HTTP
      // answer.
      if (rec) break;
      // From here until the answer is written, close() leaves the socket alone; the loop condition
      // then ends the connection.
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
      // Set again so that the write gets its full time however long the handler took.
      beast::get_lowest_layer(*stream).expires_after(kIoTimeout);
      auto [wec, wn] = co_await http::async_write(*stream, res, use_nothrow);
      conn->busy = false;
      if (wec || !res.keep_alive()) break;
    }
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(1));
    co_await stream->async_shutdown(use_nothrow);
  }
};

// Resolves, binds and listens synchronously, so a bad address or a port in use throws to the
// caller. The first resolved address is the one used. Accepting starts last, once the TLS context,
// limit and handler that connections need are in place.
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
  // Must come before bind; it lets a restarted service take its port while old connections still
  // linger in the system.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_task = async::spawn_logged(ex, "rpc accept", impl_->accept_loop());
}

HttpsListener::~HttpsListener() { close(); }

// Gives the port really bound, which matters when 0 was asked for. It needs an open listener,
// since a closed acceptor has no local endpoint.
std::uint16_t HttpsListener::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpsListener::close() {
  if (impl_->closed) return;
  // Set before the acceptor is closed, so that the accept loop and the connections find it when
  // they wake. Further calls then do nothing.
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& c : impl_->streams) {
    if (auto s = c->stream.lock(); s && !c->busy) beast::get_lowest_layer(*s).close();
  }
}

// Call close() first, or the accept loop never ends. That loop is waited for before the
// connections because it is what adds new ones. `keep` holds the state even if the listener is
// destroyed meanwhile.
async::Task<void> HttpsListener::await_closed() {
  auto keep = impl_;
  co_await keep->accept_task.wait();
  co_await keep->connections.wait_all();
}

}  // namespace morv::rpc::detail
