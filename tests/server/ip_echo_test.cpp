// The server's own public address through IP-echo services, against HTTPS
// stubs on loopback: which answer wins, failures and timeouts that move on
// to the next service, garbage and over-long answers, the host-name check;
// and the URL forms the GET accepts.
#include "morv/server/morv_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "morv/async/spawn.hpp"
#include "morv/rpc/rpc_transport.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/util/exceptions.hpp"
#include "support/loopback_certificate.hpp"
#include "support/temp_dir.hpp"

namespace morv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using async::Task;
using async::use_nothrow;
using tcp = asio::ip::tcp;

// The certificates of the tests: the echo stubs' (one naming 127.0.0.1, one
// signed by a CA and naming only "morv-node"), a bundle trusting both, and
// the peer server's own pair.
struct Files {
  // Members are initialised in this order and later ones build on earlier ones: the paths need
  // `dir`, and `by_name` is signed with `ca`. Being first, `dir` is also destroyed last.
  morv::testing::TempDir dir;
  ssl::CertKeyPem ca = ssl::new_ca_pair();
  ssl::CertKeyPem by_address = morv::testing::certificate_for_loopback_address();
  ssl::CertKeyPem by_name = ssl::new_ca_signed_pair(ca.cert, ca.key);
  std::filesystem::path bundle = dir.path() / "bundle.pem";
  SslPaths server_ca{dir.path() / "ca.crt", dir.path() / "ca.key"};
  SslPaths server{dir.path() / "s.crt", dir.path() / "s.key"};
  Files() {
    // With the CA in the bundle the chain of `by_name` verifies too, which leaves its host name as
    // the only ground for rejecting it. The temporary stream closes at the end of the statement,
    // so the text is on disk before a client loads it.
    std::ofstream(bundle) << by_address.cert << ca.cert;
    ssl::write_ssl_cert_and_key(server_ca.crt, ca.cert, server_ca.key, ca.key);
    auto pair = ssl::new_ca_signed_pair(ca.cert, ca.key);
    ssl::write_ssl_cert_and_key(server.crt, pair.cert, server.key, pair.key);
  }
};

const Files& files() {
  static const Files f;  // key generation is slow: one set for all, removed at exit
  return f;
}

// An HTTPS server on 127.0.0.1 that answers every GET with one status and
// text, or never answers. Lives until the loop has ended.
class EchoStub {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    bool silent = false;  // reads the request, then waits for the client to leave
  };

  // Port 0 lets the system pick a free port, and the acceptor listens once constructed, so `url()`
  // works before the loop runs. The accept loop keeps a pointer to this object, which must stay in
  // place until the loop has ended.
  EchoStub(asio::io_context& io, const ssl::CertKeyPem& pair, Reply reply)
      : context_(asio::ssl::context::tls_server),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        reply_(std::move(reply)) {
    context_.use_certificate_chain(asio::buffer(pair.cert));
    context_.use_private_key(asio::buffer(pair.key), asio::ssl::context::pem);
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  // Takes the port from the open acceptor, so call it before `close()`: on a closed acceptor
  // `local_endpoint()` throws.
  std::string url(const std::string& path = "/") const {
    return fmt::format("https://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  // A pending accept completes with an error, and that ends `accept_loop`.
  void close() { acceptor_.close(); }

  // Counts requests read in full after the TLS handshake, so a client that rejects the certificate
  // leaves it at zero.
  int requests = 0;
  std::string last_target, last_host;

 private:
  Task<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
      if (ec) co_return;
      // A coroutine per connection keeps a silent answer from holding up the next accept.
      asio::co_spawn(acceptor_.get_executor(), answer(std::move(socket)), asio::detached);
    }
  }

  Task<void> answer(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context_);
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (hs) co_return;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, use_nothrow);
    if (rec) co_return;
    ++requests;
    last_target = std::string(req.target());
    last_host = std::string(req[http::field::host]);
    if (reply_.silent) {
      co_await http::async_read(stream, buffer, req, use_nothrow);  // ends when the client gives up
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply_.status), 11};
    res.body() = reply_.body;
    res.keep_alive(false);
    // Derives the content length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    co_await http::async_write(stream, res, use_nothrow);
    // Sends the TLS close notification, by which the client can tell the end of the answer from a
    // cut connection.
    co_await stream.async_shutdown(use_nothrow);
  }

  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  Reply reply_;
};

// Runs `task` on `io`, then closes the stubs and lets everything end.
template <class T>
T run(asio::io_context& io, Task<T> task, std::vector<EchoStub*> stubs) {
  // When T is itself an optional, the outer one still separates "finished with an empty answer"
  // from "no result".
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    // Open acceptors would keep `io.run()` from returning, so they are closed whether the task
    // succeeded or threw.
    for (EchoStub* s : stubs) s->close();
  });
  io.run();
  // Rethrown after the loop has ended, when no coroutine uses the stubs any more and the caller
  // may unwind and destroy them.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// The server is created but not started, since asking for its address needs no listener. The port
// set here is the one the resulting PeerInfo must carry.
std::shared_ptr<MorvServer> make_server(asio::io_context& io, std::vector<std::string> services,
                                        std::chrono::milliseconds timeout = MorvServer::kIpEchoTimeout) {
  const Files& f = files();
  MorvServer::Options o;
  o.port = 8444;
  o.local_type = NodeType::FULL_NODE;
  o.network_id = "testnet0";
  o.private_ca = o.network_ca = f.server_ca;
  o.public_cert = f.server;
  o.config.ip_echo_services = std::move(services);
  o.ip_echo_ca_bundle = f.bundle;
  o.ip_echo_timeout = timeout;
  return MorvServer::create(io.get_executor(), std::move(o));
}

// The coroutine frame holds its own reference to the server, so a caller may pass a temporary, as
// the test without services does.
Task<std::optional<PeerInfo>> peer_info_of(std::shared_ptr<MorvServer> server) {
  auto info = server->get_peer_info();
  co_return co_await std::move(info);
}

TEST(IpEcho, FirstStatus200AnswerDecides) {
  using Reply = EchoStub::Reply;
  // Longer than the limit by the 11 characters of the address. Without the padding the text would
  // be a valid answer, so only the length can turn it down.
  const std::string oversize = "203.0.113.9" + std::string(MorvServer::kMaxIpEchoAnswer, ' ');
  struct Case {
    const char* name;
    Reply first;
    bool first_by_name = false;  // its certificate does not name 127.0.0.1
    std::optional<std::string> host;
    bool second_asked;
  };
  // The status and the transfer decide whether the next service is asked, not the text. A 503 with
  // a valid address moves on to the second stub, while a 200 with an HTML page stops the search
  // with no result and leaves the second stub at zero requests.
  const Case cases[] = {
      {"first answers", {200, "203.0.113.7 \r\n"}, false, "203.0.113.7", false},
      {"IPv6 text", {200, "2001:db8::7\n"}, false, "2001:db8::7", false},
      {"not 200", {503, "203.0.113.8"}, false, "198.51.100.1", true},
      {"silent", {200, "203.0.113.8", true}, false, "198.51.100.1", true},
      {"over-long", {200, oversize}, false, "198.51.100.1", true},
      {"host not named", {200, "203.0.113.8"}, true, "198.51.100.1", true},
      // The first 200 decides even when its text is no address.
      {"garbage", {200, "<html>busy</html>"}, false, std::nullopt, false},
      {"empty", {200, " \n"}, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    EchoStub first(io, c.first_by_name ? files().by_name : files().by_address, c.first);
    EchoStub second(io, files().by_address, {200, "198.51.100.1\n"});
    // The short timeout bounds the silent case: the first stub reads the request, 300 ms pass, and
    // the second one is asked.
    auto server = make_server(io, {first.url(), second.url()}, 300ms);
    auto got = run(io, peer_info_of(server), {&first, &second});
    ASSERT_EQ(got.has_value(), c.host.has_value());
    if (got) {
      EXPECT_EQ(got->host(), *c.host);
      EXPECT_EQ(got->port(), 8444);
    }
    // A certificate for another name fails in the TLS handshake, before a request is sent. In the
    // other cases the count of exactly one also shows that a failed service is not tried again.
    EXPECT_EQ(first.requests, c.first_by_name ? 0 : 1);
    EXPECT_EQ(second.requests, c.second_asked ? 1 : 0);
  }
}

TEST(IpEcho, NoServiceAnsweringGivesNothing) {
  asio::io_context io;
  EchoStub failing(io, files().by_address, {404, "203.0.113.7"});
  EchoStub gone(io, files().by_address, {200, "203.0.113.7"});
  // The URL is taken while the port is still open; after the close nothing listens there and the
  // connection fails.
  const std::string gone_url = gone.url();
  gone.close();
  // The working stub comes last, so its single request proves that neither the refused connection
  // nor the malformed port ended the walk through the list.
  auto server = make_server(io, {gone_url, "https://127.0.0.1:notaport/", failing.url()});
  EXPECT_FALSE(run(io, peer_info_of(server), {&failing}));
  EXPECT_EQ(failing.requests, 1);

  // With an empty list there is nothing to ask and the result is empty as well. A fresh context is
  // used because the first one has stopped.
  asio::io_context quiet;
  EXPECT_FALSE(run(quiet, peer_info_of(make_server(quiet, {})), {}));
}

TEST(IpEcho, GetSendsTheUrlsPathAndHost) {
  asio::io_context io;
  EchoStub stub(io, files().by_address, {200, "ok"});
  // What remains after the scheme is host and port, which is what the Host header must hold for a
  // port other than the default.
  const std::string host = stub.url("").substr(std::string("https://").size());
  auto tls = ssl_context_for_root(files().bundle);
  auto answer = run(io, rpc::https_get(tls, stub.url("/ip?format=text#frag"), 16, 5s), {&stub});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "ok");
  // The query is sent along, but the fragment is dropped, as it has meaning for the client alone.
  EXPECT_EQ(stub.last_target, "/ip?format=text");
  EXPECT_EQ(stub.last_host, host);
}

TEST(IpEcho, UrlsOfOtherFormsAreRefused) {
  auto tls = ssl_context_for_root(files().bundle);
  // Port 0 and 65536 lie just outside the range 1 to 65535. The space and the line break matter
  // because the path is copied into the request line, where they would split it or add a header.
  for (const char* url : {"http://127.0.0.1/", "127.0.0.1", "https://", "https://:443/", "https://h:0/",
                          "https://h:65536/", "https://h:12x/", "https://[::1/", "https://[::1]x/",
                          "https://user@h/", "https://h/a b", "https://h/\r\nX-Injected: 1"}) {
    SCOPED_TRACE(url);
    asio::io_context io;
    // The exception type matters: a URL that passed the check and then failed to connect would not
    // end in `invalid_argument`.
    EXPECT_THROW(run(io, rpc::https_get(tls, url, 16, 1s), {}), std::invalid_argument);
  }
}

TEST(IpEcho, ServicesComeFromTheSection) {
  auto c = read_morv_server_config(YAML::Load("ip_echo_services: [https://a.example/, https://b.example/]"));
  EXPECT_EQ(c.ip_echo_services, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  // A section without the key gives an empty list, while a plain string or a nested list in its
  // place is an error and is not converted.
  EXPECT_TRUE(read_morv_server_config(YAML::Load("port: 1")).ip_echo_services.empty());
  EXPECT_THROW(read_morv_server_config(YAML::Load("ip_echo_services: https://a.example/")), ValueError);
  EXPECT_THROW(read_morv_server_config(YAML::Load("ip_echo_services: [[x]]")), ValueError);
}

}  // namespace
}  // namespace morv
