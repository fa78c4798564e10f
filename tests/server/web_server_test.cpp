// The generic HTTP(S) listener on loopback: routing, body limits, failing
// handlers, file answers, keep-alive, the addresses it listens on, TLS with
// client certificates, and closing while requests are in progress.
#include "morv/server/web_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "../rpc/test_certs.hpp"
#include "morv/async/event.hpp"
#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/ssl/tls_context_impl.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace morv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Task;
using morv::testing::run_task;
using tcp = asio::ip::tcp;

// ---- Handlers ----

Task<WebResponse> reply_task(std::string text, WebRequest request) {
  WebResponse r;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = text;
  // The answer shows what the server parsed: reply("file") for /files/x?q=1 under /files/{name}
  // gives "file name=x ?q=1".
  if (!request.match.empty()) r.body += " " + request.match.begin()->first + "=" + request.match.begin()->second;
  if (!request.query.empty()) r.body += " ?" + request.query;
  co_return r;
}
WebHandler reply(std::string text) {
  // Not itself a coroutine: it passes `text` by value into reply_task, whose frame then owns it. A
  // coroutine lambda would instead read the capture from a closure that might be gone before the
  // task ends.
  return [text](WebRequest request) { return reply_task(text, std::move(request)); };
}

Task<WebResponse> body_size_task(WebRequest request) {
  WebResponse r;
  r.body = std::to_string(request.body.size());
  co_return r;
}

Task<WebResponse> throwing_task(WebRequest) {
  throw std::runtime_error("handler failed");
  // Never reached, but it makes the function a coroutine, so the exception travels through the
  // task instead of leaving the handler's plain call.
  co_return WebResponse{};
}

Task<WebResponse> file_task(std::filesystem::path path, WebRequest) {
  WebResponse r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  // Only the path is handed over; the file isn't opened here, so a missing file comes to light
  // after the handler has returned.
  r.file = path;
  co_return r;
}
WebHandler serve_file(std::filesystem::path path) {
  return [path](WebRequest request) { return file_task(path, std::move(request)); };
}

// Waits until `gate` is set, counting the requests that arrived.
struct Gate {
  async::Event open;
  // A plain int suffices because handlers and test coroutines share one io_context driven by a
  // single thread.
  int arrived = 0;
};
Task<WebResponse> gated_task(std::shared_ptr<Gate> gate, WebRequest) {
  // Counted before the wait, so a test that sees a non-zero count knows the request is held inside
  // its handler.
  ++gate->arrived;
  co_await gate->open.wait();
  WebResponse r;
  r.body = "released";
  co_return r;
}
WebHandler gated(std::shared_ptr<Gate> gate) {
  return [gate](WebRequest request) { return gated_task(gate, std::move(request)); };
}

// ---- Clients ----

Task<rpc::WebClientResponse> fetch(std::string method, std::string url, std::string body) {
  rpc::WebClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.timeout = 10s;
  request.max_body = 64 << 20;
  auto sending = rpc::web_request(std::move(request));
  rpc::WebClientResponse response = co_await std::move(sending);
  co_return response;
}

// One raw socket on which requests are written as given and answers read
// back, so that tests see the connection itself.
struct RawAnswer {
  std::string head;
  std::string body;
};

// A refused connection throws boost::system::system_error, which close_during_requests relies on
// to tell that the listener is gone.
Task<tcp::socket> raw_connect(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return socket;
}

// The next answer on `socket` (its Content-Length bytes of body), or
// nothing when the server closed the connection first.
Task<std::optional<RawAnswer>> raw_read(tcp::socket& socket, std::string& buffer) {
  // n counts the bytes up to and including the blank line, but the read may have pulled in more.
  // The excess stays in `buffer`, so the caller must pass the same buffer for every read on one
  // socket.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", async::use_nothrow);
  if (ec) co_return std::nullopt;
  RawAnswer answer{buffer.substr(0, n), {}};
  buffer.erase(0, n);
  std::size_t length = 0;
  // The search is case-sensitive and 16 is the length of "Content-Length: "; stoul stops at the
  // carriage return. With no such header the length stays 0 and the body is returned empty.
  if (const auto at = answer.head.find("Content-Length: "); at != std::string::npos) {
    length = std::stoul(answer.head.substr(at + 16));
  }
  if (buffer.size() < length) {
    // Asks for the missing part only: with a length of 100 and 30 bytes already buffered, it reads
    // 70. Waiting for all 100 would stall on a connection that stays open.
    auto [bec, bn] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                               asio::transfer_exactly(length - buffer.size()), async::use_nothrow);
    if (bec) co_return std::nullopt;
  }
  answer.body = buffer.substr(0, length);
  buffer.erase(0, length);
  co_return answer;
}

// Takes the request by value because the write refers to its bytes until it completes. The socket
// closes when this coroutine ends, so each call uses its own connection.
Task<std::optional<RawAnswer>> raw_exchange(std::uint16_t port, std::string request) {
  auto socket = co_await raw_connect(port);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string buffer;
  auto answer = co_await raw_read(socket, buffer);
  co_return answer;
}

// ---- The fixture ----

class WebServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<WebServer> start(std::vector<WebRoute> routes, WebServerOptions options = {},
                                   std::string host = "127.0.0.1") {
    // Port 0 lets the system pick a free port, which the tests then ask for through listen_port().
    // Route paths that are refused throw out of this call.
    return run_task(io, WebServer::create(std::move(host), 0, std::move(routes), std::move(options)));
  }
  std::string url(const WebServer& server, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(server.listen_port()) + target;
  }
  rpc::WebClientResponse get(const WebServer& server, const std::string& target) {
    return run_task(io, fetch("GET", url(server, target), ""));
  }
  // The order is required: await_closed() throws std::logic_error unless close() came first.
  void stop(WebServer& server) {
    server.close();
    run_task(io, server.await_closed());
  }

  asio::io_context io{1};
};

// A placeholder takes one non-empty segment, so /files/ and /files/a/b find nothing. A path that
// exists only under other methods gives 405 with those methods in Allow, as DELETE /a does with
// "GET, POST".
TEST_F(WebServerTest, RoutesByMethodAndPath) {
  auto server = start({{"GET", "/a", reply("a-get")},
                       {"POST", "/a", reply("a-post")},
                       {"GET", "/files/{name}", reply("file")},
                       {"PUT", "/files/{name}", reply("put")},
                       {"GET", "/files/index", reply("index")},
                       {"GET", "/{filename}", reply("top")}});
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;  // for 200
    std::string allow;  // for 405
  };
  const std::vector<Case> cases = {
      {"GET", "/a", 200, "a-get", ""},
      {"POST", "/a", 200, "a-post", ""},
      {"GET", "/a?x=1&y=2", 200, "a-get ?x=1&y=2", ""},
      {"DELETE", "/a", 405, "", "GET, POST"},
      {"GET", "/files/s-r-full-1-v1.0.dat", 200, "file name=s-r-full-1-v1.0.dat", ""},
      {"PUT", "/files/x", 200, "put name=x", ""},
      {"POST", "/files/x", 405, "", "GET, PUT"},
      // An exact path wins over a pattern listed before it.
      {"GET", "/files/index", 200, "index", ""},
      {"GET", "/files/", 404, "", ""},
      {"GET", "/files/a/b", 404, "", ""},
      {"GET", "/top.dat", 200, "top filename=top.dat", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/b/c", 404, "", ""},
      // Not decoded: an encoded separator stays in the one segment.
      {"GET", "/files/..%2F..%2Fetc", 200, "file name=..%2F..%2Fetc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = run_task(io, fetch(c.method, url(*server, c.target), ""));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) { EXPECT_EQ(answer.body, c.body); }
    if (c.status == 404) { EXPECT_EQ(answer.body, "404: Not Found"); }
    if (c.status == 405) {
      ASSERT_NE(answer.header("allow"), nullptr);
      EXPECT_EQ(*answer.header("allow"), c.allow);
    }
  }
  stop(*server);
}

TEST_F(WebServerTest, RefusesRoutePathsItCannotMatch) {
  // In order: no leading slash, a placeholder before the last segment, text in front of a
  // placeholder, an empty name, a slash inside the name, and a brace left open.
  for (const std::string path : {"a", "/{name}/x", "/x{name}", "/{}", "/a/{na/me}", "/a/{name"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(start({{"GET", path, reply("x")}}), std::invalid_argument);
  }
}

TEST_F(WebServerTest, RequestBodiesOverTheLimitAre413) {
  WebServerOptions options;
  options.max_request_body = 16;
  auto server = start({{"POST", "/size", body_size_task}}, options);
  const std::uint16_t port = server->listen_port();
  struct Case {
    std::string name, request;
    std::string status_line;
    std::string body;
  };
  const auto post = [](const std::string& body) {
    return "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Chunk sizes are hexadecimal: "10" announces 16 bytes, exactly the limit, and the following
  // one-byte chunk makes 17. The case that announces a billion bytes sends none, so its 413 has to
  // come from the header alone.
  const std::vector<Case> cases = {
      {"at the limit", post(std::string(16, 'a')), "HTTP/1.1 200 OK", "16"},
      {"one past", post(std::string(17, 'a')), "HTTP/1.1 413 Payload Too Large", "413: Payload Too Large"},
      {"announced, not sent",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n", "HTTP/1.1 413", ""},
      {"chunked past the limit",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\naaaaaaaaaaaaaaaa\r\n1\r\nb\r\n0\r\n\r\n",
       "HTTP/1.1 413", ""},
      {"chunked within", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "3"},
      {"malformed", "BAD LINE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = run_task(io, raw_exchange(port, c.request));
    ASSERT_TRUE(answer);
    // A prefix match: cases that give only "HTTP/1.1 413" leave the reason phrase open, and an
    // empty expected body is not compared.
    EXPECT_TRUE(answer->head.starts_with(c.status_line)) << answer->head;
    if (!c.body.empty()) { EXPECT_EQ(answer->body, c.body); }
  }
  stop(*server);
}

// The client gets a generic text, not the exception's own "handler failed", and the next request
// shows that the server still answers.
TEST_F(WebServerTest, AHandlerThatThrowsIsAnswered500AndTheServerGoesOn) {
  auto server = start({{"GET", "/fail", throwing_task}, {"GET", "/ok", reply("ok")}});
  const auto failed = get(*server, "/fail");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "500: Internal Server Error");
  EXPECT_EQ(get(*server, "/ok").body, "ok");
  stop(*server);
}

TEST_F(WebServerTest, FileAnswersAreStreamedWithTheirExactBytes) {
  morv::testing::TempDir dir;
  const auto big = dir.path() / "big.dat";
  // 5,242,897 bytes: the odd length makes the last piece of a transfer in even-sized blocks a
  // partial one.
  std::string bytes(5 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : bytes) c = static_cast<char>(rng());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the server can read it.
  std::ofstream(big, std::ios::binary) << bytes;
  std::ofstream(dir.path() / "empty.dat", std::ios::binary).flush();
  auto server = start({{"GET", "/big", serve_file(big)},
                       {"GET", "/empty", serve_file(dir.path() / "empty.dat")},
                       {"GET", "/missing", serve_file(dir.path() / "missing.dat")},
                       {"GET", "/folder", serve_file(dir.path())}});
  const auto answer = get(*server, "/big");
  EXPECT_EQ(answer.status, 200u);
  // EXPECT_TRUE on purpose: EXPECT_EQ would print megabytes of binary data on a mismatch.
  EXPECT_TRUE(answer.body == bytes);
  EXPECT_EQ(*answer.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(*answer.header("content-type"), "application/octet-stream");
  const auto empty = get(*server, "/empty");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "");
  // A path that names nothing or a directory counts as the handler's failure, hence 500 and not
  // 404.
  EXPECT_EQ(get(*server, "/missing").status, 500u);
  EXPECT_EQ(get(*server, "/folder").status, 500u);
  stop(*server);
}

// Writes one word per observation into *log, which the test compares as a whole. The first socket
// carries two requests in a row and then sits idle; the second speaks HTTP/1.0.
Task<void> keep_alive_checks(std::uint16_t port, std::string* log) {
  auto socket = co_await raw_connect(port);
  std::string buffer;
  const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    auto answer = co_await raw_read(socket, buffer);
    *log += answer ? answer->body + ";" : "closed;";
  }
  // Idle past the keep-alive time: the server ends the connection.
  co_await async::sleep(600ms);
  auto late = co_await raw_read(socket, buffer);
  *log += late ? "answered;" : "closed;";
  // HTTP/1.0 without keep-alive: one answer, then the end.
  auto other = co_await raw_connect(port);
  const std::string old = "GET /ok HTTP/1.0\r\n\r\n";
  co_await asio::async_write(other, asio::buffer(old), asio::use_awaitable);
  std::string other_buffer;
  auto first = co_await raw_read(other, other_buffer);
  *log += first && first->head.find("Connection: close") != std::string::npos ? "close;" : "kept;";
  // The header only announces the end; this read confirms that the server really closes the
  // connection.
  auto next = co_await raw_read(other, other_buffer);
  *log += next ? "answered" : "closed";
}

TEST_F(WebServerTest, KeepsConnectionsOpenForTheKeepAliveTimeOnly) {
  WebServerOptions options;
  options.keepalive_timeout = 300ms;
  auto server = start({{"GET", "/ok", reply("ok")}}, options);
  std::string log;
  run_task(io, keep_alive_checks(server->listen_port(), &log));
  EXPECT_EQ(log, "ok;ok;closed;close;closed");
  stop(*server);
}

// The first entry of the wanted family wins, else the first of all: with IPv6 preferred, ports 1
// (v4), 2 (v6), 3 (v6) give 2, and v4 ports 1 and 5 give 1. An empty list has no answer and
// throws.
TEST(SelectPort, TakesThePreferredFamilyElseTheFirst) {
  const auto v4 = IPAddress::create("127.0.0.1");
  const auto v6 = IPAddress::create("::1");
  struct Case {
    bool prefer_ipv6;
    std::vector<std::pair<IPAddress, std::uint16_t>> bound;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {false, {{v4, 1}, {v6, 2}}, 1}, {true, {{v4, 1}, {v6, 2}}, 2}, {false, {{v6, 2}, {v4, 1}}, 1},
      {true, {{v6, 2}, {v4, 1}}, 2},  {true, {{v4, 1}}, 1},          {false, {{v6, 2}}, 2},
      {false, {{v6, 2}, {v6, 3}}, 2}, {true, {{v4, 1}, {v4, 5}}, 1}, {true, {{v4, 1}, {v6, 2}, {v6, 3}}, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(select_port(cases[i].prefer_ipv6, cases[i].bound), cases[i].port);
  }
  EXPECT_THROW(select_port(false, {}), std::invalid_argument);
}

// Wildcard hosts, the empty one and "localhost" must answer on both loopback addresses, a numeric
// loopback address on its own alone. The machine running the test therefore needs a working IPv6
// loopback.
TEST_F(WebServerTest, ListensOnTheAddressesItsHostNames) {
  struct Case {
    std::string host;
    bool v4, v6;
  };
  for (const Case& c : std::vector<Case>{{"", true, true},
                                         {"0.0.0.0", true, true},
                                         {"::", true, true},
                                         {"localhost", true, true},
                                         {"127.0.0.1", true, false},
                                         {"::1", false, true}}) {
    SCOPED_TRACE(c.host);
    auto server = start({{"GET", "/ok", reply("ok")}}, {}, c.host);
    ASSERT_NE(server->listen_port(), 0);
    const std::string port = std::to_string(server->listen_port());
    for (const auto& [address, expected] :
         std::vector<std::pair<std::string, bool>>{{"127.0.0.1", c.v4}, {"[::1]", c.v6}}) {
      bool reached = false;
      try {
        reached = run_task(io, fetch("GET", "http://" + address + ":" + port + "/ok", "")).body == "ok";
      } catch (const rpc::WebClientError&) {
      }
      EXPECT_EQ(reached, expected) << address;
    }
    stop(*server);
  }
}

// A dialing context that trusts `ca_crt` and presents no certificate.
std::shared_ptr<TlsContext> trusting_without_certificate(const std::filesystem::path& ca_crt) {
  auto impl = std::make_unique<TlsContext::Impl>(TlsContext::Impl{asio::ssl::context(asio::ssl::context::tls_client)});
  impl->ctx.load_verify_file(ca_crt.string());
  // The server's certificate is still checked against the CA, so what is left to fail is the
  // absent client certificate.
  impl->ctx.set_verify_mode(asio::ssl::verify_peer);
  return std::make_shared<TlsContext>(std::move(impl));
}

TEST_F(WebServerTest, TlsAsksForClientCertificatesWhenTheContextDoes) {
  rpc::testing::TestCerts certs;
  WebServerOptions options;
  options.tls = rpc::rpc_server_context(certs.server);
  auto server = start({{"GET", "/ok", reply("ok")}}, options);
  const std::string target = "https://127.0.0.1:" + std::to_string(server->listen_port()) + "/ok";
  auto request = [&](std::shared_ptr<TlsContext> tls) {
    rpc::WebClientRequest r;
    r.url = target;
    r.tls = std::move(tls);
    r.timeout = 10s;
    return run_task(io, rpc::web_request(std::move(r)));
  };
  // Comes first as the control: it shows that address, server certificate and route work, so the
  // throws below are down to the client's certificate.
  EXPECT_EQ(request(rpc::rpc_client_context(certs.client)).body, "ok");
  // A certificate of another CA, and none at all (a context trusting our CA
  // but presenting nothing), are refused in the handshake.
  EXPECT_THROW(request(rpc::rpc_client_context(certs.foreign)), rpc::WebClientError);
  EXPECT_THROW(request(trusting_without_certificate(certs.server.ca_crt)), rpc::WebClientError);
  stop(*server);
}

Task<void> close_during_requests(std::shared_ptr<WebServer> server, std::shared_ptr<Gate> gate, std::string* log) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint16_t port = server->listen_port();
  // One connection waits in its handler, one sits idle.
  auto busy = co_await raw_connect(port);
  const std::string request = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  co_await asio::async_write(busy, asio::buffer(request), asio::use_awaitable);
  auto idle = co_await raw_connect(port);
  while (gate->arrived == 0) co_await async::sleep(5ms);
  // By now one request is held in its handler; closing earlier could catch it before it was read
  // and change what the test observes.
  server->close();
  std::string idle_buffer;
  // No answer here means the server ended the idle connection while the busy one was still held.
  auto idle_answer = co_await raw_read(idle, idle_buffer);
  *log += idle_answer ? "idle answered;" : "idle closed;";
  // New connections are refused.
  bool refused = false;
  try {
    co_await raw_connect(port);
  } catch (const boost::system::system_error&) {
    refused = true;
  }
  *log += refused ? "refused;" : "accepted;";
  // Run alongside, not awaited: the gate is opened further down, so awaiting here would hold up
  // the very step that lets the request finish.
  auto closed = async::spawn_logged(ex, "await closed", server->await_closed());
  co_await async::sleep(50ms);
  *log += closed.done() ? "closed early;" : "waiting;";
  gate->open.set();
  std::string busy_buffer;
  // The held request still gets its full answer, and its Connection: close header tells the client
  // not to send another.
  auto answer = co_await raw_read(busy, busy_buffer);
  *log += answer ? answer->body + (answer->head.find("Connection: close") != std::string::npos ? " close;" : ";")
                 : "no answer;";
  co_await closed.wait();
  *log += "closed";
}

TEST_F(WebServerTest, CloseLetsRequestsInProgressFinish) {
  auto gate = std::make_shared<Gate>();
  auto server = start({{"GET", "/wait", gated(gate)}});
  std::string log;
  run_task(io, close_during_requests(server, gate, &log));
  EXPECT_EQ(log, "idle closed;refused;waiting;released close;closed");
}

Task<void> close_with_a_stuck_handler(std::shared_ptr<WebServer> server, std::shared_ptr<Gate> gate,
                                      std::string* log) {
  auto busy = co_await raw_connect(server->listen_port());
  const std::string request = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  co_await asio::async_write(busy, asio::buffer(request), asio::use_awaitable);
  while (gate->arrived == 0) co_await async::sleep(5ms);
  server->close();
  // Taken after close(), when the server's 200 ms may already be running, so the measured wait can
  // fall slightly short; the check accepts 150 ms and up.
  const auto started = std::chrono::steady_clock::now();
  co_await server->await_closed();
  const auto waited = std::chrono::steady_clock::now() - started;
  *log += waited >= 150ms && waited < 5s ? "waited;" : "wrong wait;";
  std::string buffer;
  // The gate is never opened, so no answer can come; the read ends because the server dropped the
  // connection.
  auto answer = co_await raw_read(busy, buffer);
  *log += answer ? "answered" : "cut";
}

TEST_F(WebServerTest, CloseEndsRequestsStillRunningAfterTheShutdownTime) {
  auto gate = std::make_shared<Gate>();
  WebServerOptions options;
  options.shutdown_timeout = 200ms;
  auto server = start({{"GET", "/wait", gated(gate)}}, options);
  std::string log;
  run_task(io, close_with_a_stuck_handler(server, gate, &log));
  EXPECT_EQ(log, "waited;cut");
}

TEST_F(WebServerTest, AwaitClosedWithoutCloseFails) {
  auto server = start({{"GET", "/ok", reply("ok")}});
  // A try block instead of EXPECT_THROW, because the message text is checked too.
  try {
    run_task(io, server->await_closed());
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "WebServer stop not triggered");
  }
  // The rejected wait must leave the server in a state where the regular close still works.
  stop(*server);
}

}  // namespace
}  // namespace morv
