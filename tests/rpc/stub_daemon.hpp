#pragma once
// Test helper: a daemon stand-in on loopback. It accepts secure WebSocket
// links under the test CA, records every text message it receives, and can
// send a text message down the latest link.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "morv/async/task.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/ssl/tls_context_impl.hpp"

namespace morv::rpc::testing {

class StubDaemon {
 public:
  using Ws = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

  StubDaemon(boost::asio::io_context& io, const RpcTlsFiles& tls, std::uint16_t port = 0)
      : tls_(rpc_server_context(tls)), acceptor_(io) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
  }
  ~StubDaemon() { stop(); }

  std::uint16_t port() const { return port_; }
  const std::vector<std::string>& received() const { return received_; }

  async::Task<void> send(std::string text) {
    auto ws = latest_;
    ws->text(true);
    co_await ws->async_write(boost::asio::buffer(text), boost::asio::use_awaitable);
  }

  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& w : links_) boost::beast::get_lowest_layer(*w).close();
  }

 private:
  async::Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(async::use_nothrow);
      if (ec) co_return;
      auto ws = std::make_shared<Ws>(boost::beast::tcp_stream(std::move(socket)), tls_->impl().ctx);
      links_.push_back(ws);
      boost::asio::co_spawn(acceptor_.get_executor(), serve(ws), boost::asio::detached);
    }
  }

  async::Task<void> serve(std::shared_ptr<Ws> ws) {
    auto [hs] = co_await ws->next_layer().async_handshake(boost::asio::ssl::stream_base::server, async::use_nothrow);
    if (hs) co_return;
    auto [wh] = co_await ws->async_accept(async::use_nothrow);
    if (wh) co_return;
    latest_ = ws;
    for (;;) {
      boost::beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, async::use_nothrow);
      if (ec) co_return;
      received_.push_back(boost::beast::buffers_to_string(buffer.data()));
    }
  }

  std::shared_ptr<TlsContext> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<Ws>> links_;
  std::shared_ptr<Ws> latest_;
  std::vector<std::string> received_;
};

}  // namespace morv::rpc::testing
