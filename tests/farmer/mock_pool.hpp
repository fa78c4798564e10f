/*
 * Answers pool requests on a loopback port and keeps what it received, so that a test can compare
 * the client's traffic with its expectations. In MockPool a connection goes from accept_loop to
 * serve, which adds TLS if a certificate was given, and on to exchange, which reads one request,
 * records it and picks the reply. ConnectProxy has a similar accept loop but joins the client to
 * the named server with two pump coroutines. Test and coroutines share the public fields without a
 * lock, so both have to run on one thread. url() reads the open acceptor's port, so it comes
 * before close().
 */
#pragma once
// A pool server on 127.0.0.1 for the pool-client tests and benchmark: HTTPS
// under a certificate naming the address (or plain HTTP), answering the five
// pool requests the way a pool would unless the test scripts another answer,
// checking each partial's signature, and recording every request. Also a
// CONNECT proxy that counts its tunnels. Both run on the test's loop until
// closed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/async/timeout.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"
#include "morv/protocols/pool_protocol.hpp"
#include "morv/ssl/certificates.hpp"
#include "morv/util/json.hpp"

namespace morv::pool_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class MockPool {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query
    std::string user_agent;
    Json body;
    // Without a '?' find() gives npos and substr() returns the whole target;
    // "/farmer?launcher_id=0x1" becomes "/farmer".
    std::string path() const { return target.substr(0, target.find('?')); }
  };
  struct Reply {
    unsigned status = 200;
    std::string body;
    bool silent = false;  // reads the request, then never answers
  };

  // HTTPS with `pair` when given, plain HTTP otherwise.
  MockPool(asio::io_context& io, std::optional<ssl::CertKeyPem> pair)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The context is ready before accept_loop is spawned, because serve() looks at tls_ to choose
    // between TLS and plain HTTP.
    if (pair) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(pair->cert));
      tls_->use_private_key(asio::buffer(pair->key), asio::ssl::context::pem);
    }
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  ~MockPool() { close(); }

  std::string url() const {
    return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", acceptor_.local_endpoint().port());
  }
  void close() {
    // The error_code overload keeps close() from throwing, which matters in the destructor and
    // when a test has closed the pool before. A pending accept then completes with an error, and
    // that ends accept_loop.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    // The conditional binds more loosely than ==  and &&, so n grows by 1 when both the method and
    // the path match.
    for (const Request& r : requests) n += r.method == method && r.path() == path ? 1 : 0;
    return n;
  }
  // Searches from the newest request back and returns nullptr if none matches. The pointer goes
  // into requests, so a later request that makes the vector grow invalidates it.
  const Request* last(std::string_view method, std::string_view path) const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->method == method && it->path() == path) return &*it;
    }
    return nullptr;
  }

  // In order of arrival. An entry is added before its reply is chosen, so a test can see a request
  // here while the client is still waiting for the answer.
  std::vector<Request> requests;

  // What the pool answers by default.
  std::uint8_t token_timeout = 5;
  std::uint64_t minimum_difficulty = 1;
  std::uint64_t difficulty = 1;  // the farmer record's and each partial's new difficulty
  std::uint64_t points = 0;
  // GET /farmer gives the record if this is true and a key is set; otherwise it answers
  // FARMER_NOT_KNOWN. The default answer to POST /farmer sets both.
  bool farmer_known = true;
  std::string payout_instructions;
  // Also the second key in check_partial(); while it is empty, partials are listed but not
  // verified.
  std::optional<bls::G1Element> authentication_public_key;
  // Scripted answers, taken first, by "METHOD /path".
  std::map<std::string, std::deque<Reply>> scripted;
  // Partials whose aggregate signature verified against the plot key and
  // the farmer's authentication key.
  std::size_t good_partial_signatures = 0;
  // Holds a parsed payload whether or not its signature verifies and whatever reply was scripted
  // for it.
  std::vector<PostPartialPayload> partials;

  // Builds the error map with the code as a number. default_reply() sends it with status 200, so
  // the client has to find the error in the body, not in the status.
  static std::string error(PoolErrorCode code, const std::string& message) {
    return Json(JsonObject{{"error_code", Json(static_cast<std::uint16_t>(code))}, {"error_message", Json(message)}})
        .dump();
  }

 private:
  // Besides building the answer, this updates the farmer record on POST and PUT. A scripted reply
  // bypasses it, so a scripted POST /farmer leaves the key and the payout instructions as they
  // were.
  Reply default_reply(const Request& r) {
    const std::string path = r.path();
    if (r.method == "GET" && path == "/pool_info") {
      return {200, Json(JsonObject{{"name", "mock"},
                                   {"logo_url", "https://example.invalid/logo.png"},
                                   {"minimum_difficulty", Json(minimum_difficulty)},
                                   {"relative_lock_height", Json(100)},
                                   {"protocol_version", Json(1)},
                                   {"fee", "0.01"},
                                   {"description", "a pool for tests"},
                                   {"target_puzzle_hash", Json("0x" + std::string(64, '1'))},
                                   {"authentication_token_timeout", Json(token_timeout)}})
                       .dump()};
    }
    if (r.method == "GET" && path == "/farmer") {
      if (!farmer_known || !authentication_public_key)
        return {200, error(PoolErrorCode::FARMER_NOT_KNOWN, "Farmer with launcher_id not known.")};
      return {200, Json(JsonObject{{"authentication_public_key",
                                    Json("0x" + to_hex(authentication_public_key->to_bytes()))},
                                   {"payout_instructions", Json(payout_instructions)},
                                   {"current_difficulty", Json(difficulty)},
                                   {"current_points", Json(points)}})
                       .dump()};
    }
    if (r.method == "POST" && path == "/farmer") {
      const Json& payload = r.body.at("payload");
      authentication_public_key = Codec<bls::G1Element>::from_json(payload.at("authentication_public_key"));
      payout_instructions = payload.at("payout_instructions").as_string();
      farmer_known = true;
      return {200, Json(JsonObject{{"welcome_message", "Welcome to the mock pool"}}).dump()};
    }
    if (r.method == "PUT" && path == "/farmer") {
      payout_instructions = r.body.at("payload").at("payout_instructions").as_string();
      return {200, Json(JsonObject{{"authentication_public_key", true},
                                   {"payout_instructions", true},
                                   {"suggested_difficulty", false}})
                       .dump()};
    }
    if (r.method == "POST" && path == "/partial") {
      return {200, Json(JsonObject{{"new_difficulty", Json(difficulty)}}).dump()};
    }
    // Other methods and paths end here, for example GET /login.
    return {404, "{}"};
  }

  void check_partial(const Json& body) {
    const PostPartialRequest partial = PostPartialRequest::from_json_dict(body);
    // Stored before the key check and the verification, so a test can compare partials.size() with
    // good_partial_signatures.
    partials.push_back(partial.payload);
    if (!authentication_public_key) return;
    const bytes32 message = partial.payload.get_hash();
    const std::vector<bls::G1Element> keys = {partial.payload.proof_of_space.plot_public_key,
                                              *authentication_public_key};
    // Both keys sign the same payload hash, hence two equal messages. The augmented scheme puts
    // the public key in front of the message before hashing, so the two signed inputs still
    // differ.
    const std::vector<Bytes> messages(2, Bytes(message.begin(), message.end()));
    if (bls::AugSchemeMPL::aggregate_verify(keys, messages, partial.aggregate_signature)) ++good_partial_signatures;
  }

  async::Task<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(async::use_nothrow);
      if (ec) co_return;
      // A coroutine of its own for the connection lets the loop accept the next one while a silent
      // reply holds this one open.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  // Handles one request and its reply on either a plain socket or a TLS stream. Closing the
  // connection is left to serve(), so further requests need new connections.
  template <class Stream>
  async::Task<void> exchange(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, async::use_nothrow);
    // A connection that breaks off before a whole request has arrived leaves no entry in requests.
    if (rec) co_return;
    Request r{std::string(req.method_string()), std::string(req.target()),
              std::string(req[http::field::user_agent]), Json()};
    if (!req.body().empty()) r.body = Json::parse(req.body());
    requests.push_back(r);
    if (r.method == "POST" && r.path() == "/partial") check_partial(r.body);
    Reply reply;
    // operator[] makes an empty queue for a key nobody scripted, which then falls through to the
    // default reply.
    auto& queue = scripted[r.method + " " + r.path()];
    if (!queue.empty()) {
      reply = queue.front();
      queue.pop_front();
    } else {
      reply = default_reply(r);
    }
    if (reply.silent) {
      // Waiting in a second read keeps the socket open, so the client sees neither an answer nor
      // an end of stream and has to rely on its own timeout.
      co_await http::async_read(stream, buffer, req, async::use_nothrow);  // ends when the client gives up
      co_return;
    }
    // The 11 is Beast's notation for HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = reply.body;
    // Tells the client that the connection ends after this reply, as serve() shuts it down next.
    res.keep_alive(false);
    // Sets Content-Length from the body, so it has to follow the assignment of body().
    res.prepare_payload();
    co_await http::async_write(stream, res, async::use_nothrow);
  }

  async::Task<void> serve(tcp::socket socket) {
    if (!tls_) {
      co_await exchange(socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, async::use_nothrow);
    if (hs) co_return;
    co_await exchange(stream);
    // Sends the TLS close notification, so that the client can tell a finished stream from a cut
    // one.
    co_await stream.async_shutdown(async::use_nothrow);
  }

  // Empty means plain HTTP; both url() and serve() go by this.
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
};

// An HTTP CONNECT proxy on 127.0.0.1 that opens the tunnels it is asked for
// and counts them.
class ConnectProxy {
 public:
  explicit ConnectProxy(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  ~ConnectProxy() { close(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  // Filled before the connection to the target is tried, so a tunnel that then fails to open is
  // counted too.
  std::vector<std::string> tunnels;  // the CONNECT targets

 private:
  async::Task<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(async::use_nothrow);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::make_shared<tcp::socket>(std::move(socket))),
                     asio::detached);
    }
  }

  // Copies one direction until a read or write fails. The shared pointers keep both sockets alive
  // until the pumps of both directions have ended.
  static async::Task<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 4096> data{};
    while (true) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(data), async::use_nothrow);
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(data.data(), n), async::use_nothrow);
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Closes just the sending side, passing on the end of the stream while the other direction can
    // still deliver data.
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  async::Task<void> serve(std::shared_ptr<tcp::socket> client) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto [rec, n] = co_await http::async_read(*client, buffer, req, async::use_nothrow);
    if (rec || req.method() != http::verb::connect) co_return;
    const std::string target(req.target());
    tunnels.push_back(target);
    const std::size_t colon = target.rfind(':');
    auto server = std::make_shared<tcp::socket>(client->get_executor());
    tcp::endpoint to(asio::ip::make_address(target.substr(0, colon)),
                     static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    auto [cec] = co_await server->async_connect(to, async::use_nothrow);
    if (cec) co_return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The reply is written in full before the pumps start; otherwise bytes from the server could
    // reach the client ahead of it.
    co_await asio::async_write(*client, asio::buffer(ok), async::use_nothrow);
    // One direction runs on its own and the other in this coroutine, since both have to move at
    // the same time for a TLS handshake to pass.
    asio::co_spawn(client->get_executor(), pump(server, client), asio::detached);
    co_await pump(client, server);
  }

  tcp::acceptor acceptor_;
};

}  // namespace morv::pool_testing
