#pragma once
// Test helper: a daemon stand-in on loopback. It accepts secure WebSocket
// links under the test CA, records every message it receives as text, and can
// send a text message down the latest link. It stands on the peer server's
// WebSocket listener, so that this test compiles no WebSocket code of its own.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morv/async/task.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/server/ws_transport.hpp"
#include "test_certs.hpp"

namespace morv::rpc::testing {

class StubDaemon {
 public:
  StubDaemon(boost::asio::io_context& io, const RpcTlsFiles& tls, std::uint16_t port = 0) {
    server_ = run_task(io, start_ws_server("127.0.0.1", port, "/", rpc_server_context(tls), WsOptions{}, nullptr,
                                                 [this](std::shared_ptr<WsTransport> link) { return serve(link); }));
  }
  ~StubDaemon() { stop(); }

  std::uint16_t port() const { return server_->listen_port(); }
  const std::vector<std::string>& received() const { return received_; }

  async::Task<void> send(std::string text) {
    auto link = latest_;
    const std::string error = co_await link->write(Bytes(text.begin(), text.end()), false);
    if (!error.empty()) throw std::runtime_error(error);
  }

  void stop() { server_->close(); }

 private:
  async::Task<void> serve(std::shared_ptr<WsTransport> link) {
    latest_ = link;
    for (;;) {
      WsReadResult r = co_await link->read();
      if (r.kind != WsReadResult::Kind::text && r.kind != WsReadResult::Kind::binary) co_return;
      received_.emplace_back(r.data.begin(), r.data.end());
    }
  }

  std::shared_ptr<WsServer> server_;
  std::shared_ptr<WsTransport> latest_;
  std::vector<std::string> received_;
};

}  // namespace morv::rpc::testing
