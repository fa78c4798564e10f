// The web client against the web server and small raw servers on loopback:
// gzip, answers without a length, progress, the time limit, error statuses
// and redirects, proxies, files both ways, schemes it refuses, cancellation.
#include "morv/rpc/web_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/server/web_server.hpp"
#include "morv/util/log_handlers.hpp"
#include "support/temp_dir.hpp"
#include "test_certs.hpp"

namespace morv::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Task;
using morv::testing::read_file;
using tcp = asio::ip::tcp;

// The same size and seed give the same bytes on each run, and gzip can hardly shrink them.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// ---- Server side ----

struct Served {
  std::string stored;  // the last body PUT to /upload
  int redirect_targets = 0;
};

// The route lambdas pass their values on to free coroutines such as this one. Parameters taken by
// value are kept in the coroutine's own frame, so they outlast any suspension without help from
// the lambda. The encoding only labels the file, whose bytes go out as they are on disk.
Task<WebResponse> file_task(std::filesystem::path path, std::string encoding, WebRequest) {
  WebResponse r;
  r.file = path;
  if (!encoding.empty()) r.headers.emplace_back("Content-Encoding", encoding);
  co_return r;
}

Task<WebResponse> status_task(WebRequest request) {
  WebResponse r;
  r.status = static_cast<unsigned>(std::stoul(request.match["code"]));
  r.body = "status body";
  // Integer division picks out the redirects: 307 / 100 is 3, 404 / 100 is 4. They point at the
  // route that counts its visits, so a client that followed one would be noticed.
  if (r.status / 100 == 3) r.headers.emplace_back("Location", "/target");
  co_return r;
}

Task<WebResponse> echo_task(WebRequest request) {
  WebResponse r;
  const std::string* test = request.header("x-test");
  const std::string* length = request.header("content-length");
  // A missing header shows as "-", which keeps "no Content-Length" apart from a length of 0.
  r.body = request.method + "|" + *request.header("host") + "|" + (test ? *test : "-") + "|" +
           (length ? *length : "-") + "|" + request.body;
  r.headers.emplace_back("X-Answer", "yes");
  co_return r;
}

Task<WebResponse> store_task(std::shared_ptr<Served> served, WebRequest request) {
  served->stored = std::move(request.body);
  co_return WebResponse{};
}

Task<WebResponse> stored_task(std::shared_ptr<Served> served, WebRequest) {
  WebResponse r;
  r.body = served->stored;
  co_return r;
}

Task<WebResponse> target_task(std::shared_ptr<Served> served, WebRequest) {
  ++served->redirect_targets;
  co_return WebResponse{};
}

Task<WebResponse> slow_task(WebRequest) {
  // Far longer than the time limit or the cancellation delay of the tests that ask for it.
  co_await async::sleep(3s);
  co_return WebResponse{};
}

template <class F>
WebHandler with(std::shared_ptr<Served> served, F f) {
  // The handler holds its own reference to the shared state and hands a copy to each call, so the
  // state lives as long as any handler or running call that uses it.
  return [served, f](WebRequest request) { return f(served, std::move(request)); };
}

// ---- Raw servers ----

// Accepts connections on 127.0.0.1 and answers each with `answer(head)`,
// given the request head; an empty answer leaves the client waiting.
class RawServer {
 public:
  using Answer = std::string (*)(const std::string& head);
  // A plain function pointer is enough for the answer, so only lambdas without captures fit. The
  // loop passed in must outlive the server, whose destructor still runs it.
  RawServer(asio::io_context& io, Answer answer)
      : io_(io), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), answer_(answer) {
    tasks_.spawn(io.get_executor(), "raw server", accept_loop(this));
  }
  // Its tasks point to it: they end before it goes.
  ~RawServer() {
    tasks_.cancel_all();
    // The tasks hold a plain pointer to this object and can unwind only while the loop runs, so
    // the destructor drives the loop until the last one has ended.
    morv::testing::run_task(io_, tasks_.wait_all());
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static Task<void> accept_loop(RawServer* self) {
    while (true) {
      auto socket = co_await self->acceptor_.async_accept(asio::use_awaitable);
      // Each connection gets a task of its own, so one that is left waiting does not keep the next
      // from being accepted.
      self->tasks_.spawn(self->acceptor_.get_executor(), "raw answer", serve(self, std::move(socket)));
    }
  }
  static Task<void> serve(RawServer* self, tcp::socket socket) {
    std::string buffer;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
    const std::string answer = self->answer_(buffer);
    if (answer.empty()) {
      // Outlasts the limits of the tests that use a silent server, so the client gives up first.
      // The destructor cancels the wait.
      co_await async::sleep(10s);
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    boost::system::error_code ignored;
    // Ends the stream, which is the only end mark an answer without a Content-Length has. The
    // client may be gone already, so an error here does not matter.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Answer answer_;
  async::TaskGroup tasks_;
};

// An HTTP proxy: CONNECT tunnels, and absolute-form requests passed on in
// origin form; each request line it got is kept. Refuses everything when
// `refuse`.
class Proxy {
 public:
  Proxy(asio::io_context& io, bool refuse)
      : io_(io), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), refuse_(refuse) {
    tasks_.spawn(io.get_executor(), "proxy", accept_loop(this));
  }
  ~Proxy() {
    tasks_.cancel_all();
    morv::testing::run_task(io_, tasks_.wait_all());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Request lines in order of arrival, kept even for requests the proxy then refuses.
  std::vector<std::string> lines;

 private:
  static Task<void> accept_loop(Proxy* self) {
    while (true) {
      auto socket = co_await self->acceptor_.async_accept(asio::use_awaitable);
      self->tasks_.spawn(self->acceptor_.get_executor(), "proxy link", serve(self, std::move(socket)));
    }
  }
  // Copies one direction until a read or write fails, then passes the end of the stream on by
  // closing only the sending half. The other direction can go on. Both pipes of a link share the
  // two sockets, which close when the last holder lets go.
  static Task<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char data[16384];
    while (true) {
      // The end of the stream is the normal way out, so errors come back as values and do not end
      // the task with an exception.
      auto [ec, n] = co_await from->async_read_some(asio::buffer(data), async::use_nothrow);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(data, n), async::use_nothrow);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  static Task<void> serve(Proxy* self, tcp::socket socket) {
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    std::string buffer;
    // The read may fetch more than the head: n counts up to and including the blank line, and
    // anything after it is the start of the body or of the tunnelled data, which must be passed on
    // too.
    const std::size_t n =
        co_await asio::async_read_until(*client, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
    const std::string line = buffer.substr(0, buffer.find("\r\n"));
    self->lines.push_back(line);
    if (self->refuse_) {
      // The zero length makes the refusal a complete answer, so the client need not wait for the
      // connection to close.
      const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(no), asio::use_awaitable);
      co_return;
    }
    const std::size_t first_space = line.find(' ');
    const std::string method = line.substr(0, first_space);
    std::string target = line.substr(first_space + 1, line.rfind(' ') - first_space - 1);
    std::string rest = buffer.substr(n);
    std::string forward;
    if (method == "CONNECT") {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      // The client holds back its tunnelled bytes until it sees this answer, so it goes out before
      // the relaying starts.
      co_await asio::async_write(*client, asio::buffer(ok), asio::use_awaitable);
      forward = rest;
    } else {
      target.erase(0, std::string("http://").size());
      const std::size_t slash = target.find('/');
      const std::string path = target.substr(slash);
      target.erase(slash);
      // Only the request line is rewritten, here to "GET /echo HTTP/1.1". The headers follow from
      // the line's own line break up to n, and then whatever had already been read of the body.
      forward = method + " " + path + line.substr(line.rfind(' ')) + buffer.substr(line.size(), n - line.size()) + rest;
    }
    const std::size_t colon = target.rfind(':');
    auto server = std::make_shared<tcp::socket>(client->get_executor());
    // No name lookup is done: the host has to be a numeric address, and the port has to be given.
    co_await server->async_connect({asio::ip::make_address(target.substr(0, colon)),
                                    static_cast<std::uint16_t>(std::stoul(target.substr(colon + 1)))},
                                   asio::use_awaitable);
    if (!forward.empty()) co_await asio::async_write(*server, asio::buffer(forward), asio::use_awaitable);
    // The two directions must run at the same time, since a TLS handshake goes back and forth.
    // This one gets its own task while the current task carries the answers.
    self->tasks_.spawn(client->get_executor(), "proxy up", pipe(client, server));
    co_await pipe(server, client);
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  bool refuse_;
  async::TaskGroup tasks_;
};

// ---- The fixture ----

class WebClientTest : public ::testing::Test {
 protected:
  WebClientTest() {
    // The temporary stream is flushed and closed at the end of this statement, so the compression
    // below reads a complete file.
    std::ofstream(dir.path() / "plain.dat", std::ios::binary) << plain;
    gzip_file(dir.path() / "plain.dat", dir.path() / "plain.gz");
    WebServerOptions options;
    // 8 MiB, enough for the 3 MiB upload.
    options.max_request_body = 8 << 20;
    // Handlers still running when a test ends (the slow one) are cut short.
    options.shutdown_timeout = 100ms;
    // The handlers that serve the files reach the directory through this fixture, so the server
    // has to be shut down before the fixture's members go.
    std::vector<WebRoute> routes = {
        {"GET", "/plain", [this](WebRequest r) { return file_task(dir.path() / "plain.dat", "", std::move(r)); }},
        {"GET", "/gz", [this](WebRequest r) { return file_task(dir.path() / "plain.gz", "gzip", std::move(r)); }},
        {"GET", "/status/{code}", status_task},
        {"GET", "/target", with(served, target_task)},
        {"GET", "/echo", echo_task},
        {"POST", "/echo", echo_task},
        {"PUT", "/echo", echo_task},
        {"DELETE", "/echo", echo_task},
        {"PUT", "/upload", with(served, store_task)},
        {"GET", "/stored", with(served, stored_task)},
        {"GET", "/slow", slow_task},
    };
    server = morv::testing::run_task(io, WebServer::create("127.0.0.1", 0, std::move(routes), options));
  }
  ~WebClientTest() override {
    // Runs before any member is destroyed, so handlers that are being cut short still find the
    // loop, the directory and the shared state.
    server->close();
    morv::testing::run_task(io, server->await_closed());
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server->listen_port()) + target;
  }
  // A request with generous limits, 10 seconds and 16 MiB, so that a test that cares about a limit
  // has to set its own.
  WebClientRequest get(const std::string& target) const {
    WebClientRequest r;
    r.url = url(target);
    r.timeout = 10s;
    r.max_body = 16 << 20;
    return r;
  }
  WebClientResponse run(WebClientRequest request) { return morv::testing::run_task(io, web_request(std::move(request))); }

  asio::io_context io{1};
  morv::testing::TempDir dir;
  // 3 MiB that compress to very little and 1 MiB that hardly compresses at all. The gzip file is
  // thus much smaller than the original and still about a megabyte, so the two sizes cannot be
  // mistaken for each other.
  const std::string plain = std::string(3 << 20, 'x') + random_bytes(1 << 20, 3);
  std::shared_ptr<Served> served = std::make_shared<Served>();
  std::shared_ptr<WebServer> server;
};

// Records the progress reports of one request; the total is empty where the server announced no
// length.
struct Progress {
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  // Received counts only grow and never pass the total.
  bool sound() const {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Equal neighbours are allowed: a report may repeat the count before it.
      if (i > 0 && calls[i].first < calls[i - 1].first) return false;
      if (calls[i].second && calls[i].first > *calls[i].second) return false;
    }
    return true;
  }
};

TEST_F(WebClientTest, GzipAnswersAreInflatedWhenAccepted) {
  const std::string gz = read_file(dir.path() / "plain.gz");
  ASSERT_LT(gz.size(), plain.size());
  // The route sends gzip whether or not the client asked for it. When it was not accepted, the
  // compressed bytes must arrive untouched.
  for (const bool accept : {true, false}) {
    for (const bool to_file : {false, true}) {
      SCOPED_TRACE(std::string(accept ? "accepted" : "not accepted") + (to_file ? ", to a file" : ""));
      Progress progress;
      auto request = get("/gz");
      request.accept_gzip = accept;
      request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        progress.calls.emplace_back(received, total);
      };
      if (to_file) request.output_file = dir.path() / "out.dat";
      const auto answer = run(request);
      const std::string got = to_file ? read_file(dir.path() / "out.dat") : answer.body;
      // Compared as a plain condition, so that a mismatch does not print megabytes of data.
      EXPECT_TRUE(got == (accept ? plain : gz));
      // The body size counts the bytes delivered, after inflating, while the progress below counts
      // the bytes that came over the wire.
      EXPECT_EQ(answer.body_size, got.size());
      ASSERT_FALSE(progress.calls.empty());
      EXPECT_TRUE(progress.sound());
      // The share is of the bytes sent, so it ends at exactly 100%.
      EXPECT_EQ(progress.calls.back().first, gz.size());
      EXPECT_EQ(progress.calls.back().second, std::optional<std::uint64_t>(gz.size()));
    }
  }
}

TEST_F(WebClientTest, ACorruptGzipBodyFails) {
  RawServer raw(io, [](const std::string&) {
    // The text is longer than the 12 bytes announced, so the body is complete as far as HTTP goes
    // and the failure has to come from inflating it.
    return std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzip at all");
  });
  auto request = get("/");
  request.url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/";
  request.accept_gzip = true;
  request.output_file = dir.path() / "corrupt.dat";
  EXPECT_THROW(run(request), WebClientError);
  // The output file must not be left behind, whether or not writing had begun.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "corrupt.dat"));
}

TEST_F(WebClientTest, AnswersWithoutLengthAreReadUntilTheServerCloses) {
  // Neither a length nor chunks: the body ends when the server shuts the connection down.
  RawServer raw(io, [](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(100000, 'z');
  });
  Progress progress;
  auto request = get("/");
  request.url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/";
  request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    progress.calls.emplace_back(received, total);
  };
  const auto answer = run(request);
  EXPECT_EQ(answer.body, std::string(100000, 'z'));
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back().first, 100000u);
  // With no length announced there is no total to report, not even at the end.
  EXPECT_FALSE(progress.calls.back().second);
}

TEST_F(WebClientTest, ACutBodyFailsAndLeavesNoFile) {
  // Announces 1000 bytes and sends 5, so the close arrives in the middle of the body.
  RawServer raw(io, [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort"); });
  auto request = get("/");
  request.url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/";
  request.output_file = dir.path() / "cut.dat";
  EXPECT_THROW(run(request), WebClientError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cut.dat"));
}

TEST_F(WebClientTest, TheTimeLimitCoversTheWholeExchange) {
  RawServer silent(io, [](const std::string&) { return std::string(); });
  // Two ways of being slow: a real server whose handler sleeps, and a raw one that reads the
  // request head and says nothing.
  for (const std::string target :
       {url("/slow"), "http://127.0.0.1:" + std::to_string(silent.port()) + "/"}) {
    SCOPED_TRACE(target);
    auto request = get("/");
    request.url = target;
    request.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    try {
      run(request);
      ADD_FAILURE() << "no failure";
    } catch (const WebClientError& e) {
      EXPECT_TRUE(e.timed_out()) << e.what();
    }
    // Two seconds is less than the slow route's three, so passing shows that the limit ended the
    // request and not the handler.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

TEST_F(WebClientTest, FailuresSayWhetherTheServerWasReachedAtAll) {
  std::uint16_t closed_port = 0;
  {
    // Finds a port and frees it at once, so that connecting there is refused.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  RawServer silent(io, [](const std::string&) { return std::string(); });
  RawServer cut(io, [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"); });
  RawServer garbled(io, [](const std::string&) { return std::string("not an answer\r\n\r\n"); });
  Proxy refusing(io, true);
  using Kind = WebClientError::Kind;
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> proxy;
    std::size_t max_body;
    Kind kind;
  };
  // A failure is unreachable when the first hop refuses the connection, be it the server or the
  // proxy. Once something has answered, it is other: 5 bytes of 9, text that is not HTTP, a 4 MiB
  // body against a cap of 10, or a proxy that turns down the tunnel. The targets on port 1 are not
  // contacted, since the proxy step fails first.
  const std::vector<Case> cases = {
      {"refused", closed + "/", std::nullopt, 1024, Kind::unreachable},
      {"refusing proxy address", "http://127.0.0.1:1/", closed, 1024, Kind::unreachable},
      {"silent", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", std::nullopt, 1024, Kind::timed_out},
      {"cut body", "http://127.0.0.1:" + std::to_string(cut.port()) + "/", std::nullopt, 1024, Kind::other},
      {"not http", "http://127.0.0.1:" + std::to_string(garbled.port()) + "/", std::nullopt, 1024, Kind::other},
      {"over-long", url("/plain"), std::nullopt, 10, Kind::other},
      {"tunnel refused", "https://127.0.0.1:1/", refusing.url(), 1024, Kind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = get("/");
    request.url = c.url;
    request.proxy = c.proxy;
    request.max_body = c.max_body;
    // Short because the silent case uses up the whole limit.
    request.timeout = 500ms;
    try {
      run(request);
      ADD_FAILURE() << "no failure";
    } catch (const WebClientError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.timed_out(), c.kind == Kind::timed_out);
    }
  }
}

TEST_F(WebClientTest, ErrorStatusesAndRedirectsAreReturnedAsTheyCame) {
  for (const unsigned status : {301u, 302u, 307u, 400u, 404u, 500u, 503u}) {
    SCOPED_TRACE(status);
    auto request = get("/status/" + std::to_string(status));
    // An output file is asked for, yet the body of these statuses is expected in memory and no
    // file may appear.
    request.output_file = dir.path() / "never.dat";
    const auto answer = run(request);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, "status body");
    if (status / 100 == 3) { EXPECT_EQ(*answer.header("location"), "/target"); }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.dat"));
  }
  // Checked after all the statuses: none of the redirects was followed.
  EXPECT_EQ(served->redirect_targets, 0);
}

TEST_F(WebClientTest, MethodsHeadersAndBodiesGoAsGiven) {
  struct Case {
    std::string method, body;
    WebHeaders headers;
    std::string echoed;  // method|host|x-test|content-length|body
  };
  const std::string host = "127.0.0.1:" + std::to_string(server->listen_port());
  // An empty body sends no Content-Length with GET or DELETE but an explicit 0 with PUT. A Host
  // header given by the caller replaces the one made from the URL.
  const std::vector<Case> cases = {
      {"GET", "", {}, "GET|" + host + "|-|-|"},
      {"POST", "{\"a\":1}", {{"X-Test", "one"}}, "POST|" + host + "|one|7|{\"a\":1}"},
      {"PUT", "", {}, "PUT|" + host + "|-|0|"},
      {"DELETE", "", {{"Host", "bucket.example:9000"}}, "DELETE|bucket.example:9000|-|-|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto request = get("/echo");
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    const auto answer = run(request);
    EXPECT_EQ(answer.body, c.echoed);
    // The server sends X-Answer, so this lookup and the next show that the case of a header name
    // does not matter.
    ASSERT_NE(answer.header("X-ANSWER"), nullptr);
    EXPECT_EQ(*answer.header("x-answer"), "yes");
  }
  auto capped = get("/plain");
  // The file is 4 MiB, so the answer has to fail on the cap and not come back shortened.
  capped.max_body = 1000;
  EXPECT_THROW(run(capped), WebClientError);
}

TEST_F(WebClientTest, FilesGoUpAndComeDownWhole) {
  const auto source = dir.path() / "upload.dat";
  const std::string bytes = random_bytes(3 << 20, 11);
  std::ofstream(source, std::ios::binary) << bytes;
  auto put = get("/upload");
  put.method = "PUT";
  put.body_file = source;
  EXPECT_EQ(run(put).status, 200u);
  EXPECT_TRUE(served->stored == bytes);
  auto fetch = get("/stored");
  fetch.output_file = dir.path() / "download.dat";
  const auto answer = run(fetch);
  // A body written to a file is not kept in memory as well; body_size still tells its length.
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.body_size, bytes.size());
  EXPECT_TRUE(read_file(dir.path() / "download.dat") == bytes);
  auto missing = get("/upload");
  missing.method = "PUT";
  // A file that cannot be opened is reported as the client's own error type, like a failed
  // exchange.
  missing.body_file = dir.path() / "missing.dat";
  EXPECT_THROW(run(missing), WebClientError);
}

TEST_F(WebClientTest, ProxiesCarryHttpInAbsoluteFormAndHttpsThroughATunnel) {
  Proxy proxy(io, false);
  auto plain_request = get("/echo");
  plain_request.proxy = proxy.url();
  // The Host is that of the server in the URL, not of the proxy that carried the request.
  EXPECT_EQ(run(plain_request).body, "GET|127.0.0.1:" + std::to_string(server->listen_port()) + "|-|-|");

  testing::TestCerts certs;
  WebServerOptions options;
  options.tls = rpc_server_context(certs.server);
  auto tls_server = morv::testing::run_task(io, WebServer::create("127.0.0.1", 0, {{"GET", "/echo", echo_task}}, options));
  const std::string tls_host = "127.0.0.1:" + std::to_string(tls_server->listen_port());
  auto tls_request = get("/echo");
  tls_request.url = "https://" + tls_host + "/echo";
  // The client's certificate and its trust in the server's CA apply end to end; the proxy just
  // copies the encrypted bytes.
  tls_request.tls = rpc_client_context(certs.client);
  tls_request.proxy = proxy.url();
  EXPECT_EQ(run(tls_request).body, "GET|" + tls_host + "|-|-|");

  ASSERT_EQ(proxy.lines.size(), 2u);
  // The proxy sees the full URL of a plain request, but only the host and port of an HTTPS one,
  // whose own request line stays inside the tunnel.
  EXPECT_EQ(proxy.lines[0], "GET " + url("/echo") + " HTTP/1.1");
  EXPECT_EQ(proxy.lines[1], "CONNECT " + tls_host + " HTTP/1.1");

  Proxy refusing(io, true);
  tls_request.proxy = refusing.url();
  EXPECT_THROW(run(tls_request), WebClientError);
  tls_server->close();
  // This server belongs to the test and not the fixture, so it is closed here while the loop can
  // still be run.
  morv::testing::run_task(io, tls_server->await_closed());
}

TEST_F(WebClientTest, OnlyHttpAndHttpsRequestsAreMade) {
  // Besides foreign schemes, the list has an upper-case scheme, a missing one, a user name in the
  // address and a space in the path.
  const std::vector<std::string> urls = {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1:70/",
                                         "s3://bucket/key",   "HTTP://127.0.0.1/",  "//127.0.0.1/x",
                                         "http://user@127.0.0.1/", "http://127.0.0.1/a b"};
  for (const auto& u : urls) {
    SCOPED_TRACE(u);
    auto request = get("/");
    request.url = u;
    // A malformed request gives invalid_argument, which keeps it apart from the WebClientError of
    // an exchange that failed.
    EXPECT_THROW(run(request), std::invalid_argument);
  }
  auto bad_method = get("/echo");
  // The space would add another part to the request line.
  bad_method.method = "GET /x";
  EXPECT_THROW(run(bad_method), std::invalid_argument);
  auto bad_header = get("/echo");
  // The line break would end this header and start a second one in the request.
  bad_header.headers = {{"X-Test", "a\r\nX-Injected: 1"}};
  EXPECT_THROW(run(bad_header), std::invalid_argument);
  auto https_proxy = get("/echo");
  https_proxy.proxy = "https://127.0.0.1:1";
  EXPECT_THROW(run(https_proxy), std::invalid_argument);
}

TEST_F(WebClientTest, CancellationIsNotAFailure) {
  // The target is a parameter and not a capture: the lambda object is gone after this statement,
  // while the task runs on later and keeps its parameters in its own frame.
  auto task = async::spawn_logged(io.get_executor(), "request", [](std::string target) -> Task<void> {
    WebClientRequest r;
    r.url = std::move(target);
    co_await web_request(std::move(r));
  }(url("/slow")));
  // Gives the request time to get under way, well inside the three seconds the route sleeps.
  morv::testing::run_task(io, async::sleep(100ms));
  task.cancel();
  morv::testing::run_task(io, task.wait());
  EXPECT_TRUE(task.cancelled());
  // A cancelled request ends as cancelled; it must not turn up as a WebClientError that a caller
  // would take for a network failure.
  EXPECT_FALSE(task.exception());
}

}  // namespace
}  // namespace morv::rpc
