// The generic HTTP(S) listener: acceptors, connections reading requests,
// routing, and answers written from bytes or streamed from a file.
#include "morv/server/web_server.hpp"

#include <algorithm>
#include <cctype>
#include <list>
#include <stdexcept>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "morv/async/spawn.hpp"
#include "morv/async/timeout.hpp"
#include "morv/rpc/web_stream.hpp"
#include "morv/server/ws_transport.hpp"

namespace morv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using async::Task;
using async::use_nothrow;
using rpc::web_detail::ErrorCode;
using rpc::web_detail::FileSource;
using rpc::web_detail::same_name;
using rpc::web_detail::WebStream;

// Time a client gets for the TLS handshake, for sending the rest of a request
// once its header has come, and for taking each piece of an answer.
constexpr auto kIoTimeout = std::chrono::seconds(30);

// A parsed WebRoute. "/coin/{id}" is kept as path "/coin/" and match_name "id"; an exact route has
// an empty match_name.
struct Route {
  std::string method;
  std::string path;        // the exact path, or the part before "{name}"
  std::string match_name;  // empty for an exact path
  WebHandler handler;

  // Whether the route takes `path`; fills `match` when it is a pattern.
  bool takes(const std::string& request_path, std::map<std::string, std::string>* match) const {
    if (match_name.empty()) return request_path == path;
    // The name must stand for exactly one non-empty segment: for "/coin/{id}", "/coin/7" matches
    // with id "7", while "/coin/" and "/coin/7/x" do not. The text is stored as it came, without
    // percent-decoding.
    if (!request_path.starts_with(path) || request_path.size() == path.size()) return false;
    const std::string_view rest = std::string_view(request_path).substr(path.size());
    if (rest.find('/') != std::string_view::npos) return false;
    if (match != nullptr) (*match)[match_name] = std::string(rest);
    return true;
  }
};

// Checks a route once at startup and splits it, so that matching a request needs only string
// comparisons. A malformed path throws std::invalid_argument.
Route parse_route(WebRoute route) {
  const std::string& path = route.path;
  if (!path.starts_with('/')) throw std::invalid_argument("a route path must begin with '/': " + path);
  Route out{std::move(route.method), path, {}, std::move(route.handler)};
  const std::size_t open = path.find('{');
  if (open == std::string::npos && path.find('}') == std::string::npos) return out;
  const std::size_t last = path.rfind('/');
  // For "/coin/{id}", `last` is 5, `open` is 6 and the size is 10, so the brace directly follows
  // the last slash and the remaining length 4 leaves room for a name; "{}" has length 2 and is
  // refused. The final test wants the first brace or slash after `open` to be the closing one at
  // index 9. A path with only "}" has `open` at npos and fails the first test.
  if (open != last + 1 || !path.ends_with('}') || path.size() - open < 3 ||
      path.find_first_of("{}/", open + 1) != path.size() - 1) {
    throw std::invalid_argument("only a whole last segment \"{name}\" may be matched: " + path);
  }
  out.path = path.substr(0, open);
  out.match_name = path.substr(open + 1, path.size() - open - 2);
  return out;
}

// A CR or LF in a value would end the header line early and let the value add lines of its own to
// the answer. The explicit length 3 is needed because the set contains a NUL, which would
// otherwise end the literal.
bool header_ok(const std::string& name, const std::string& value) {
  return rpc::web_detail::is_token(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

std::string reason_of(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.empty() ? "Unknown" : reason);
}

// The body repeats the status line in plain text, for example "404: Not Found".
WebResponse error_answer(unsigned status) {
  WebResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::to_string(status) + ": " + reason_of(status);
  return r;
}

// Status codes whose answers carry no body.
bool bodiless(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

}  // namespace

// The state behind a WebServer. Its coroutines each hold a shared_ptr to it, so it outlives the
// WebServer object until the last of them ends. Accept loops start one serve() per socket, and
// serve() passes each request through dispatch() and answer().
struct WebServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(async::Executor executor, std::vector<Route> table, WebServerOptions opts)
      : ex(std::move(executor)), routes(std::move(table)), options(std::move(opts)) {}

  // Shared by the connection list and its serve() coroutine. close() reads `busy` to tell idle
  // connections, which it cancels, from those it lets finish.
  struct Connection {
    async::TaskHandle task;
    bool busy = false;  // a request is being read, handled or answered
  };

  async::Executor ex;
  std::vector<Route> routes;
  WebServerOptions options;
  // The accept loops hold raw pointers to these, so stopping closes the acceptors but leaves them
  // in the vector.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::uint16_t port = 0;
  // Set once and not reset. Loops test it again after waits, since it may change while they are
  // suspended.
  bool closing = false;
  std::list<std::shared_ptr<Connection>> connections;
  async::TaskGroup accept_tasks;
  async::TaskGroup connection_tasks;
  async::TaskHandle shutdown_task;

  // Binds the endpoints in order. `required` says how many acceptors must exist before a failure
  // may be passed over: with 1, a failure on the first endpoint is thrown and one on the second is
  // skipped; with 2, either is thrown.
  void listen(const std::vector<tcp::endpoint>& endpoints, std::size_t required) {
    std::vector<std::pair<IPAddress, std::uint16_t>> bound;
    // With port 0, if the system gives the first acceptor 50123, the second endpoint is changed
    // from 0 to 50123 before it is bound.
    for (tcp::endpoint ep : endpoints) {
      // A second acceptor takes the port the first one got.
      if (!acceptors.empty()) ep.port(acceptors.front()->local_endpoint().port());
      auto a = std::make_unique<tcp::acceptor>(ex);
      try {
        a->open(ep.protocol());
        a->set_option(tcp::acceptor::reuse_address(true));
        // Without this, an IPv6 wildcard socket may claim IPv4 as well and clash with the IPv4
        // acceptor on the same port.
        if (ep.protocol() == tcp::v6()) a->set_option(asio::ip::v6_only(true));
        a->bind(ep);
        a->listen();
      } catch (const boost::system::system_error&) {
        if (acceptors.size() < required) throw;
        continue;  // an optional address (the IPv6 loopback) the system lacks
      }
      const auto local = a->local_endpoint();
      bound.emplace_back(IPAddress::create(local.address().to_string()), local.port());
      acceptors.push_back(std::move(a));
    }
    port = select_port(options.prefer_ipv6, bound);
    // Started only after every endpoint has been tried, so an exception in the loop above leaves
    // no accept task running.
    for (auto& a : acceptors) accept_tasks.spawn(ex, "web accept", accept_loop(shared_from_this(), a.get()));
  }

  static Task<void> accept_loop(std::shared_ptr<Impl> self, tcp::acceptor* acceptor) {
    while (!self->closing) {
      auto [ec, socket] = co_await acceptor->async_accept(use_nothrow);
      // Tested before the error, because closing the acceptor makes the pending accept fail and
      // that is not worth a warning.
      if (self->closing) co_return;
      if (ec) {
        self->options.log.warning("accept failed: {}", ec.message());
        continue;
      }
      // Finished connections are removed only here, when the next one arrives, so the list can
      // hold ended entries in the meantime.
      self->connections.remove_if([](const auto& c) { return c->task.done(); });
      auto conn = std::make_shared<Connection>();
      self->connections.push_back(conn);
      conn->task = self->connection_tasks.spawn(self->ex, "web connection", serve(self, conn, std::move(socket)));
    }
  }

  // Serves one client from handshake to shutdown, one request after another. It ends on a read or
  // write error, when either side does not want to keep the connection, or when the server is
  // closing.
  static Task<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn, tcp::socket socket) {
    auto stream = rpc::web_detail::accepted_stream(std::move(socket), self->options.tls);
    const auto remote = stream->remote_endpoint();
    const std::string host = normalize_host(remote.address().to_string());
    // Set before the handshake so that a client which connects and then stays silent does not hold
    // the connection open.
    stream->expires_after(kIoTimeout);
    const ErrorCode handshake = co_await stream->server_handshake();
    if (handshake) co_return;  // a client without a certificate the context asks for ends here
    beast::flat_buffer buffer;
    // Bodies are read as much at a time as the buffer holds.
    buffer.reserve(rpc::web_detail::kChunkSize);
    while (!self->closing) {
      // A parser takes a single message, so each round needs a new one. The buffer stays outside
      // the loop because a read may already have fetched the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(self->options.max_request_body);
      // Covers both the idle wait between requests and the arrival of the header. `busy` is false
      // during this time, so close() may cancel the wait.
      stream->expires_after(self->options.keepalive_timeout);
      auto [hec, hn] = co_await http::async_read_header(*stream, buffer, parser, use_nothrow);
      conn->busy = true;
      // A request without a body is already complete after its header; the second read is only for
      // the rest of a body.
      if (!hec && !parser.is_done()) {
        stream->expires_after(kIoTimeout);
        auto [bec, bn] = co_await http::async_read(*stream, buffer, parser, use_nothrow);
        hec = bec;
      }
      if (hec) {
        // A request the server will not take gets an answer; a client that
        // left or stalled does not.
        std::optional<unsigned> status;
        // Parser errors share one category, obtained here through an arbitrary member of it, and
        // are answered with 400. Timeouts and socket errors belong to other categories and get no
        // answer, nor do the two parser errors that mean the client closed the connection, between
        // requests or in the middle of one.
        if (hec == http::error::body_limit) {
          status = 413;
        } else if (hec.category() == http::make_error_code(http::error::bad_target).category() &&
                   hec != http::error::end_of_stream && hec != http::error::partial_message) {
          status = 400;
        }
        if (status) {
          auto refusing = answer(*stream, error_answer(*status), false, kIoTimeout);
          co_await std::move(refusing);
        }
        break;
      }
      auto& req = parser.get();
      WebRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      // The first "?" splits the target: "/a?x=1?y" gives path "/a" and query "x=1?y". Without
      // one, `q` is npos, the path is the whole target and the query is left as it was.
      const std::size_t q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : req) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(req.body());
      request.remote_host = host;
      request.remote_port = remote.port();
      const bool keep_alive = req.keep_alive();
      auto dispatching = dispatch(self, std::move(request));
      WebResponse response = co_await std::move(dispatching);
      // Worked out after the handler has returned, because close() may have been called meanwhile;
      // the answer then carries "Connection: close" and the loop ends.
      const bool keep = keep_alive && !self->closing;
      auto answering = answer(*stream, std::move(response), keep, kIoTimeout);
      const ErrorCode wrote = co_await std::move(answering);
      conn->busy = false;
      if (wrote || !keep) break;
    }
    co_await stream->shutdown();
  }

  // Finds the route and runs its handler. An unknown path gives 404, a known path with another
  // method gives 405, and an exception from the handler is logged and gives 500.
  static Task<WebResponse> dispatch(std::shared_ptr<Impl> self, WebRequest request) {
    const Route* found = nullptr;
    bool path_known = false;
    std::vector<std::string> allowed;
    // Exact paths before patterns, each in the order given.
    for (const bool exact : {true, false}) {
      for (const Route& route : self->routes) {
        // With both "/coin/all" and "/coin/{id}" registered, "/coin/all" goes to the exact route
        // whatever their order. A route with the wrong method only adds to `allowed` and the
        // search goes on, so a POST can still reach the pattern route when the exact one takes GET
        // only.
        if (route.match_name.empty() != exact || !route.takes(request.path, nullptr)) continue;
        path_known = true;
        if (route.method == request.method) {
          found = &route;
          break;
        }
        if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
      }
      if (found != nullptr) break;
    }
    if (found == nullptr) {
      if (!path_known) co_return error_answer(404);
      WebResponse r = error_answer(405);
      std::string allow;
      // Methods "GET" and "POST" become "GET, POST"; the separator is left out before the first.
      for (const auto& method : allowed) allow += (allow.empty() ? "" : ", ") + method;
      r.headers.emplace_back("Allow", allow);
      co_return r;
    }
    // The search passed no map, so the named segment is stored only now, for the chosen route. An
    // exact route leaves `match` untouched.
    found->takes(request.path, &request.match);
    // Copied because the request is moved into the handler and the error log below still needs the
    // target.
    const std::string target = request.target;
    WebHandler handler = found->handler;
    std::string failure;
    try {
      auto handling = handler(std::move(request));
      WebResponse response = co_await std::move(handling);
      co_return response;
    } catch (const boost::system::system_error& e) {
      // An aborted operation is how a cancelled connection task shows up here; turning it into a
      // 500 would keep the connection going after its cancellation.
      if (e.code() == asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    self->options.log.error("Error handling request {}: {}", target, failure);
    co_return error_answer(500);
  }

  // Writes one answer; the error of the write.
  static Task<ErrorCode> answer(WebStream& stream, WebResponse response, bool keep_alive,
                                std::chrono::steady_clock::duration io_timeout) {
    // Lives in this coroutine's frame because send_body gets a pointer to it and uses it while
    // sending.
    std::optional<FileSource> file;
    const bool headers_ok = std::all_of(response.headers.begin(), response.headers.end(),
                                        [](const auto& h) { return header_ok(h.first, h.second); });
    // Replaces the whole response, its file included, so a response with a bad header does not
    // open the file.
    if (!headers_ok) response = error_answer(500);
    if (response.file) {
      file = FileSource::open(*response.file);
      if (!file) response = error_answer(500);
    }
    const bool no_body = bodiless(response.status);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
      // Both headers are written below from the real size and the real keep-alive decision; a
      // handler's own copy could contradict them.
      if (same_name(name, "content-length") || same_name(name, "connection")) continue;
      head += name + ": " + value + "\r\n";
    }
    // A body of "404: Not Found" gives 14. For a file, the size of the opened file is used and
    // response.body is ignored.
    if (!no_body) head += "Content-Length: " + std::to_string(file ? file->size() : response.body.size()) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // An in-memory body goes out in the same buffer as the header, while a file is passed to
    // send_body separately. A bodiless status sends neither.
    if (!no_body && !file) head += response.body;
    auto sending = rpc::web_detail::send_body(stream, std::move(head), no_body || !file ? nullptr : &*file, io_timeout);
    const ErrorCode ec = co_await std::move(sending);
    co_return ec;
  }

  void stop_accepting() {
    // Must come before the acceptors are closed, so that an accept loop woken by the close finds
    // the flag set and ends.
    closing = true;
    for (auto& a : acceptors) {
      ErrorCode ignored;
      a->close(ignored);
    }
    accept_tasks.cancel_all();
  }

  // Gives running connections up to shutdown_timeout to end, then cancels the rest and waits
  // again, so that no connection or accept task is left when it completes.
  static Task<void> finish_close(std::shared_ptr<Impl> self) {
    auto waiting = self->connection_tasks.wait_all();
    const bool finished = co_await async::with_timeout(std::move(waiting), self->options.shutdown_timeout);
    if (!finished) {
      self->connection_tasks.cancel_all();
      co_await self->connection_tasks.wait_all();
    }
    co_await self->accept_tasks.wait_all();
  }
};

async::Task<std::shared_ptr<WebServer>> WebServer::create(std::string host, std::uint16_t port,
                                                          std::vector<WebRoute> routes, WebServerOptions options) {
  std::vector<Route> table;
  // Done before a socket is opened, so a malformed route fails without binding anything.
  for (auto& route : routes) table.push_back(parse_route(std::move(route)));
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  std::size_t required = 1;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    endpoints = {tcp::endpoint(tcp::v4(), port), tcp::endpoint(tcp::v6(), port)};
    // Both wildcard addresses must bind. For "localhost" `required` stays 1, so the IPv4 loopback
    // is needed and the IPv6 one may be missing.
    required = 2;
  } else if (host == "localhost") {
    endpoints = {tcp::endpoint(asio::ip::address_v4::loopback(), port),
                 tcp::endpoint(asio::ip::address_v6::loopback(), port)};
  } else {
    ErrorCode not_address;
    // An address literal is used directly; other hosts go through name resolution, and just the
    // one address it returns is listened on.
    auto address = asio::ip::make_address(host, not_address);
    if (not_address) {
      const IPAddress resolved = co_await resolve(host, options.prefer_ipv6);
      address = asio::ip::make_address(resolved.to_string());
    }
    endpoints = {tcp::endpoint(address, port)};
  }
  auto impl = std::make_shared<Impl>(ex, std::move(table), std::move(options));
  impl->listen(endpoints, required);
  co_return std::shared_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::~WebServer() {
  // Dropped without close(): everything ends at once.
  if (impl_->closing) return;
  // A destructor cannot wait, so busy connections are cancelled too. The tasks own references to
  // Impl and can unwind after this object is gone.
  impl_->stop_accepting();
  impl_->connection_tasks.cancel_all();
}

std::uint16_t WebServer::listen_port() const { return impl_->port; }

// Returns without waiting: new connections are refused, idle ones are cancelled, and
// finish_close() sees to the busy ones in the background. A second call does nothing, so just one
// shutdown task is started.
void WebServer::close() {
  if (impl_->closing) return;
  impl_->stop_accepting();
  for (const auto& conn : impl_->connections) {
    if (!conn->busy) conn->task.cancel();
  }
  impl_->shutdown_task = async::spawn_logged(impl_->ex, "web server close", Impl::finish_close(impl_));
}

async::Task<void> WebServer::await_closed() {
  if (!impl_->closing) throw std::logic_error("WebServer stop not triggered");
  // Keeps the state and its task handle alive if the WebServer is destroyed during the wait.
  auto keep = impl_;
  co_await keep->shutdown_task.wait();
}

// Takes the first port of the preferred address family, or else the first port bound. With IPv4 on
// 5000 and IPv6 on 5001, preferring IPv6 gives 5001; with IPv4 alone it gives 5000.
std::uint16_t select_port(bool prefer_ipv6, const std::vector<std::pair<IPAddress, std::uint16_t>>& bound) {
  if (bound.empty()) throw std::invalid_argument("no bound address to take a port from");
  for (const auto& [address, port] : bound) {
    if (address.is_v6() == prefer_ipv6) return port;
  }
  return bound.front().second;
}

}  // namespace morv
