#pragma once
// For the RPC transport's own translation units only: the TLS stream type and
// what its files share. rpc_transport.cpp (POST),
// rpc_listener.cpp, secure_websocket.cpp and secure_websocket_io.cpp each
// instantiate their own part of the transport library, so that none takes
// long to compile (docs/architecture.md, "Compile time").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "morv/async/task.hpp"
#include "morv/rpc/secure_websocket.hpp"
#include "morv/ssl/tls_context_impl.hpp"

namespace morv::rpc::detail {

// Time a peer gets for the TLS handshake and for each request or answer; an
// idle or stalled connection then ends instead of holding a socket forever.
constexpr auto kIoTimeout = std::chrono::seconds(30);

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

async::Task<boost::asio::ip::tcp::resolver::results_type> resolve(std::string host, std::uint16_t port);

}  // namespace morv::rpc::detail

namespace morv::rpc {

struct SecureWebSocket::Impl {
  Impl(async::Executor ex, std::shared_ptr<TlsContext> context, std::size_t limit)
      : tls(std::move(context)), ws(ex, tls->impl().ctx), max_message(limit) {}
  std::shared_ptr<TlsContext> tls;
  boost::beast::websocket::stream<detail::TlsStream> ws;
  std::size_t max_message;
  bool open = false;
};

}  // namespace morv::rpc
