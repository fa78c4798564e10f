#include "morv/ssl/tls_context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "morv/ssl/certificates.hpp"
#include "morv/ssl/tls_context_impl.hpp"
#include "support/temp_dir.hpp"

namespace morv {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

struct Pair {
  fs::path ca_crt, ca_key, crt, key;
};

// One CA with a pair under it, written below `dir`.
Pair write_pair(const fs::path& dir, const ssl::CertKeyPem& ca, const std::string& name) {
  fs::create_directories(dir);
  Pair p{dir / "ca.crt", dir / "ca.key", dir / (name + ".crt"), dir / (name + ".key")};
  ssl::write_ssl_cert_and_key(p.ca_crt, ca.cert, p.ca_key, ca.key);
  auto pair = ssl::new_ca_signed_pair(ca.cert, ca.key);
  ssl::write_ssl_cert_and_key(p.crt, pair.cert, p.key, pair.key);
  return p;
}

struct Files {
  morv::testing::TempDir dir;
  ssl::CertKeyPem ca = ssl::new_ca_pair();
  Pair server = write_pair(dir.path() / "ours", ca, "server");
  Pair client = write_pair(dir.path() / "ours", ca, "client");
  Pair foreign = write_pair(dir.path() / "foreign", ssl::new_ca_pair(), "foreign");
};

Files& files() {
  static Files f;  // key generation is slow: one set for every test
  return f;
}

struct Outcome {
  boost::system::error_code server, client;
};

// One TLS handshake over loopback between the two contexts, the dialing side
// prepared for `host` as a transport does.
Outcome handshake(asio::ssl::context& server_ctx, TlsContext& client_tls, const std::string& host) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ssl::stream<tcp::socket> server(io, server_ctx), client(io, client_tls.impl().ctx);
  prepare_client_link(client_tls, client.native_handle(), host);
  Outcome out;
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
    if (ec) throw boost::system::system_error(ec);
    server.async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code e) {
      out.server = e;
      if (e) client.next_layer().close();
    });
  });
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
    if (ec) throw boost::system::system_error(ec);
    client.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) {
      out.client = e;
      if (e) server.next_layer().close();
    });
  });
  io.run();
  return out;
}

TEST(TlsContext, MutualContextsAcceptOnlyTheirOwnCa) {
  const Files& f = files();
  auto server = ssl_context_for_server(f.server.ca_crt, f.server.ca_key, f.server.crt, f.server.key);
  auto member = ssl_context_for_client(f.client.ca_crt, f.client.ca_key, f.client.crt, f.client.key);
  // Host names play no part between our own programs.
  for (const char* host : {"127.0.0.1", "anything"}) {
    Outcome ok = handshake(server->impl().ctx, *member, host);
    EXPECT_FALSE(ok.server) << ok.server.message();
    EXPECT_FALSE(ok.client) << ok.client.message();
  }
  // A certificate of another CA (trusting ours) is refused by the server.
  auto outsider = ssl_context_for_client(f.server.ca_crt, f.foreign.ca_key, f.foreign.crt, f.foreign.key);
  EXPECT_TRUE(handshake(server->impl().ctx, *outsider, "127.0.0.1").server);
  // A client trusting another CA refuses our server.
  auto wary = ssl_context_for_client(f.foreign.ca_crt, f.client.ca_key, f.client.crt, f.client.key);
  EXPECT_TRUE(handshake(server->impl().ctx, *wary, "127.0.0.1").client);
}

TEST(TlsContext, RootContextChecksTheBundleAndTheHostName) {
  const Files& f = files();
  // An outside server: presents its certificate (named "morv-node"), asks
  // for none.
  asio::ssl::context outside(asio::ssl::context::tls_server);
  outside.use_certificate_chain_file(f.server.crt.string());
  outside.use_private_key_file(f.server.key.string(), asio::ssl::context::pem);

  auto root = ssl_context_for_root(f.server.ca_crt);
  struct Case {
    std::string host;
    bool accepted;
  };
  for (const Case& c : {Case{"morv-node", true}, Case{"other-node", false}, Case{"127.0.0.1", false}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(!handshake(outside, *root, c.host).client, c.accepted);
  }
  // A bundle without the server's CA.
  auto elsewhere = ssl_context_for_root(f.foreign.ca_crt);
  EXPECT_TRUE(handshake(outside, *elsewhere, "morv-node").client);

  EXPECT_THROW(ssl_context_for_root(f.dir.path() / "missing.pem"), std::runtime_error);
}

TEST(TlsContext, UnusableFilesAreReported) {
  const Files& f = files();
  EXPECT_THROW(ssl_context_for_server(f.server.ca_crt, f.server.ca_key, f.server.crt, f.client.key),
               std::runtime_error);
  EXPECT_THROW(ssl_context_for_client(f.server.ca_crt, f.server.ca_key, f.dir.path() / "none.crt", f.server.key),
               std::runtime_error);
}

}  // namespace
}  // namespace morv

namespace morv {
namespace {

// A context raised to TLS 1.3 still links with a client of the library's
// defaults but refuses one that stops at TLS 1.2.
TEST(TlsContext, MinimumTls13) {
  const Files& f = files();
  auto server = ssl_context_for_server(f.server.ca_crt, f.server.ca_key, f.server.crt, f.server.key);
  ASSERT_TRUE(set_minimum_tls13(*server));
  auto client = ssl_context_for_client(f.client.ca_crt, f.client.ca_key, f.client.crt, f.client.key);
  Outcome ok = handshake(server->impl().ctx, *client, "127.0.0.1");
  EXPECT_FALSE(ok.server) << ok.server.message();
  auto old = ssl_context_for_client(f.client.ca_crt, f.client.ca_key, f.client.crt, f.client.key);
  SSL_CTX_set_max_proto_version(old->impl().ctx.native_handle(), TLS1_2_VERSION);
  EXPECT_TRUE(handshake(server->impl().ctx, *old, "127.0.0.1").server);
  EXPECT_FALSE(tls_library_version().empty());
}

}  // namespace
}  // namespace morv
