// The WebSocket listener: accepting, TLS and the HTTP upgrade request (the
// WebSocket handshake itself is in ws_accept.cpp, the links in ws_link.cpp).
#include "morv/server/ws_transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdexcept>

#include "morv/async/event.hpp"
#include "morv/async/spawn.hpp"
#include "morv/server/ws_stream.hpp"
#include "morv/ssl/tls_context_impl.hpp"
#include "morv/util/log.hpp"

namespace morv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using async::Task;
using async::use_nothrow;
using namespace ws_detail;

const Logger& log() {
  static const Logger logger("morv.server.transport");
  return logger;
}

// Accept loops and link tasks each hold a strong reference, so the server outlives them. They
// share open_, paused_ and resumed_ without a lock, which relies on all of them running on one
// event loop.
class BeastServer final : public WsServer, public std::enable_shared_from_this<BeastServer> {
 public:
  BeastServer(asio::any_io_executor ex, std::string path, std::shared_ptr<TlsContext> tls, WsOptions options,
              PreUpgrade pre, Handler handler)
      : ex_(std::move(ex)), path_(std::move(path)), tls_(std::move(tls)), options_(options),
        pre_(std::move(pre)), handler_(std::move(handler)) {}

  // The host must be a literal address or one of the wildcards: make_address does not resolve
  // names and throws on one. Failures to open, bind or listen are thrown too.
  void listen(const std::string& host, std::uint16_t port) {
    std::vector<tcp::endpoint> eps;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
      eps.emplace_back(tcp::v4(), port);
      eps.emplace_back(tcp::v6(), port);
    } else {
      eps.emplace_back(asio::ip::make_address(host), port);
    }
    for (auto& ep : eps) {
      // A second acceptor takes the port the first one got.
      if (!acceptors_.empty()) ep.port(port_);
      tcp::acceptor a(ex_);
      a.open(ep.protocol());
      a.set_option(tcp::acceptor::reuse_address(true));
      // Without this an IPv6 wildcard socket may claim IPv4 as well, and its bind would clash with
      // the IPv4 acceptor on the same port.
      if (ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(true));
      a.bind(ep);
      a.listen();
      // Read back because the system picks the port when 0 was asked: if the IPv4 acceptor is
      // given 50000, port_ becomes 50000 and the IPv6 one binds to that.
      port_ = a.local_endpoint().port();
      acceptors_.push_back(std::make_unique<tcp::acceptor>(std::move(a)));
    }
    // Loops start only once all acceptors are listening, so an exception above leaves no task
    // behind.
    for (auto& a : acceptors_) {
      accept_tasks_.spawn(ex_, "ws accept", accept_loop(shared_from_this(), a.get()));
    }
  }

  std::uint16_t listen_port() const override { return port_; }
  std::size_t open_sockets() const override { return open_; }
  bool accept_paused() const override { return paused_; }

  // Only starts the shutdown; await_closed() waits for it. closing_ is set first so that a loop
  // woken by a closed acceptor, a cancel or resumed_ sees it and ends.
  void close() override {
    if (closing_) return;
    closing_ = true;
    for (auto& a : acceptors_) {
      beast::error_code ignored;
      a->close(ignored);
    }
    accept_tasks_.cancel_all();
    links_.cancel_all();
    resumed_.set();
    closed_started_.set();
  }

  Task<void> await_closed() override {
    if (!closing_) throw std::logic_error("WebServer stop not triggered");
    // The accept loops are awaited first, since they are what adds tasks to links_.
    co_await accept_tasks_.wait_all();
    co_await links_.wait_all();
  }

 private:
  bool at_limit() const { return options_.accept_pause_at && open_ >= *options_.accept_pause_at; }

  // The raw acceptor pointer belongs to acceptors_ and stays valid while self is held.
  static Task<void> accept_loop(std::shared_ptr<BeastServer> self, tcp::acceptor* acceptor) {
    while (!self->closing_) {
      // The limit is tested again after each wake-up, because another accept loop may have taken
      // the free place, and close() sets resumed_ too.
      while (self->at_limit() && !self->closing_) {
        self->pause();
        co_await self->resumed_.wait();
      }
      if (self->closing_) co_return;
      auto [ec, socket] = co_await acceptor->async_accept(use_nothrow);
      if (ec) {
        if (self->closing_) co_return;
        // Cancelled by a pause (see pause()): look at the limit again.
        if (ec == asio::error::operation_aborted) continue;
        log().warning("accept failed: {}", ec.message());
        continue;
      }
      // Counted before the link task is spawned, so the limit test below includes this socket.
      // With accept_pause_at 2, the second open socket pauses accepting at once.
      ++self->open_;
      log().debug("New connection. Total connections: {}", self->open_);
      if (self->at_limit()) self->pause();
      self->links_.spawn(self->ex_, "ws link", serve_counted(self, std::move(socket)));
    }
  }

  // Clearing resumed_ makes the loops sleep at their next limit check. The early return keeps a
  // repeated call from cancelling and logging again.
  void pause() {
    if (paused_) return;
    paused_ = true;
    resumed_.clear();
    log().debug("Maximum number of connections reached, paused accepting connections.");
    // Accepts waiting on the other listening sockets stop too.
    for (auto& a : acceptors_) {
      beast::error_code ignored;
      a->cancel(ignored);
    }
  }

  void socket_closed() {
    --open_;
    log().debug("Connection lost. Total connections: {}", open_);
    // Resumes as soon as one place is free: with a limit of 100, when the count falls to 99.
    if (paused_ && !at_limit()) {
      paused_ = false;
      log().debug("Resumed accepting connections.");
      resumed_.set();
    }
  }

  // The count of open sockets follows the serving task, whatever way it ends.
  static Task<void> serve_counted(std::shared_ptr<BeastServer> self, tcp::socket socket) {
    // The destructor lowers the count on a return, an exception or a cancelled task alike. Its
    // plain pointer is valid because the parameter self outlives this local.
    struct Count {
      BeastServer* server;
      ~Count() { server->socket_closed(); }
    } count{self.get()};
    auto run = serve(self, std::move(socket));
    co_await std::move(run);
  }

  // Takes one socket through TLS, the HTTP request and the upgrade, then runs the handler. An
  // early return destroys ws and with it the socket.
  static Task<void> serve(std::shared_ptr<BeastServer> self, tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // Fails when the peer has already gone.
    if (ec) co_return;
    const std::string host = host_text(remote.address());
    Ws ws(beast::tcp_stream(std::move(socket)), self->tls_->impl().ctx);
    // Set once and not renewed, so this one deadline covers the TLS handshake, reading the request
    // and writing a refusal.
    beast::get_lowest_layer(ws).expires_after(self->options_.handshake_timeout);
    auto [hs_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (hs_ec) {
      log().debug("TLS handshake with {} failed: {}", host, hs_ec.message());
      co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rd_ec, rd_n] = co_await http::async_read(ws.next_layer(), buffer, req, use_nothrow);
    if (rd_ec) co_return;
    std::optional<Refusal> refusal;
    // The whole target is compared, query included: with the path "/ws", a request for "/ws?a=1"
    // gets 404. pre_ is not asked about such requests.
    if (!websocket::is_upgrade(req) || req.target() != self->path_) {
      refusal = Refusal{404, "Not Found"};
    } else if (self->pre_) {
      refusal = self->pre_(host);
    }
    if (refusal) {
      http::response<http::string_body> res{static_cast<http::status>(refusal->status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = refusal->text;
      res.keep_alive(false);
      // Sets Content-Length from the body, so it must come after the body is filled in.
      res.prepare_payload();
      auto [w_ec, w_n] = co_await http::async_write(ws.next_layer(), res, use_nothrow);
      (void)w_ec;
      co_return;
    }
    // The TCP stream's deadline has to go before the WebSocket timeouts from apply_options take
    // over, or it would cut off the open link later.
    beast::get_lowest_layer(ws).expires_never();
    apply_options(ws, self->options_);
    // The request was already read from the stream, so it is handed over instead of being read
    // again.
    const auto acc_ec = co_await accept_handshake(ws, req);
    if (acc_ec) {
      log().debug("WebSocket upgrade with {} failed: {}", host, acc_ec.message());
      co_return;
    }
    auto transport = std::make_shared<BeastTransport>(std::move(ws), host, remote.port(), self->options_.max_message);
    // Awaited within this task, so the socket counts as open until the handler ends.
    auto run = self->handler_(std::move(transport));
    co_await std::move(run);
  }

  asio::any_io_executor ex_;
  std::string path_;
  std::shared_ptr<TlsContext> tls_;
  WsOptions options_;
  PreUpgrade pre_;
  Handler handler_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::uint16_t port_ = 0;
  bool closing_ = false;
  // Raised in accept_loop and lowered in socket_closed, once each per accepted socket.
  std::size_t open_ = 0;
  bool paused_ = false;
  // Set when accepting may go on or the server is closing; cleared by pause().
  async::Event resumed_;
  async::Event closed_started_;
  async::TaskGroup accept_tasks_;
  async::TaskGroup links_;
};

}  // namespace

Task<std::shared_ptr<WsServer>> start_ws_server(std::string host, std::uint16_t port, std::string path,
                                                std::shared_ptr<TlsContext> tls, WsOptions options,
                                                WsServer::PreUpgrade pre_upgrade, WsServer::Handler handler) {
  auto ex = co_await asio::this_coro::executor;
  // The shared_ptr must exist before listen(), which calls shared_from_this(). Links may be
  // accepted as soon as the caller's loop runs on, and all tasks use the executor of the awaiting
  // coroutine.
  auto server = std::make_shared<BeastServer>(ex, std::move(path), std::move(tls), options, std::move(pre_upgrade),
                                              std::move(handler));
  server->listen(host, port);
  co_return server;
}

}  // namespace morv
