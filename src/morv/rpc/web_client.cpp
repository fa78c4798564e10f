// The web client: one request per connection, directly or through an HTTP
// proxy, the answer read piece by piece into an AnswerSink.
#include "morv/rpc/web_client.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/core/error.hpp>

#include "morv/async/timeout.hpp"
#include "morv/rpc/rpc_transport.hpp"
#include "morv/rpc/web_answer_sink.hpp"
#include "morv/rpc/web_stream.hpp"
#include "morv/ssl/ssl_permissions.hpp"

namespace morv::rpc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using async::use_nothrow;
using detail::ParsedUrl;
using web_detail::AnswerSink;
using web_detail::Clock;
using web_detail::ErrorCode;
using web_detail::is_token;
using web_detail::same_name;
using web_detail::WebStream;

// The HTTP library's view of an answer body: every piece goes to the sink.
struct SinkBody {
  using value_type = AnswerSink*;

  // Holds a reference to the message's body slot, not a copy of the pointer: the parser builds its
  // reader first, and exchange() stores &sink in the slot afterwards. open_tunnel() leaves the
  // slot alone, which works because its parser skips the body and put() is not called.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& sink) : sink_(sink) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      try {
        for (const auto b : beast::buffers_range_ref(buffers)) {
          sink_->put(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        ec = {};
      } catch (...) {
        // The sink's failure is rethrown by the client once the read ends.
        sink_->failure = std::current_exception();
        // The code serves only to stop the read: exchange() checks failure before it looks at the
        // code.
        ec = http::error::body_limit;
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& sink_;
  };
};

using AnswerParser = http::response_parser<SinkBody>;

// Rejects a header that could not be sent as one line: a CR or LF in a value would end it and
// start another. Throws std::invalid_argument before anything is dialled, which lets
// request_head() paste names and values in as they are.
void check_header(const std::string& name, const std::string& value) {
  if (!is_token(name)) throw std::invalid_argument("not a header name: " + name);
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') throw std::invalid_argument("header with a line break: " + name);
  }
}

// Tells whether an empty body still gets a Content-Length: an empty POST sends "Content-Length:
// 0", an empty GET sends none. The match is case-sensitive, so "get" counts as expecting a body.
bool body_expected(const std::string& method) {
  for (const char* m : {"GET", "HEAD", "DELETE", "OPTIONS", "TRACE"}) {
    if (method == m) return false;
  }
  return true;
}

// "host:port" for a CONNECT line and its Host header.
std::string authority_of(const ParsedUrl& url) {
  // A host with a colon is an IPv6 address and gets brackets to keep the port apart: "::1" with
  // port 443 gives "[::1]:443".
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return host + ":" + std::to_string(url.port);
}

// The request head; the caller has checked every piece.
std::string request_head(const WebClientRequest& request, const ParsedUrl& url, bool absolute_target,
                         std::optional<std::uint64_t> content_length) {
  std::string head = request.method + " ";
  if (absolute_target) head += "http://" + url.host_field;
  head += url.target + " HTTP/1.1\r\n";
  const std::string* host = find_header(request.headers, "host");
  head += "Host: " + (host != nullptr ? *host : url.host_field) + "\r\n";
  for (const auto& [name, value] : request.headers) {
    // This function decides these itself, so the caller's entries are dropped to avoid sending
    // them twice. Accept-Encoding is dropped only when accept_gzip writes its own; otherwise the
    // caller's goes out.
    if (same_name(name, "host") || same_name(name, "content-length") || same_name(name, "connection") ||
        (request.accept_gzip && same_name(name, "accept-encoding"))) {
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  if (request.accept_gzip) head += "Accept-Encoding: gzip\r\n";
  if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

WebClientError transport_error(const boost::system::system_error& e) {
  const WebClientError::Kind kind = transport_failure_kind(e.code());
  if (kind == WebClientError::Kind::timed_out) return WebClientError("the request timed out", kind);
  return WebClientError(e.what(), kind);
}

// Asks the proxy for a tunnel to the URL's server.
async::Task<void> open_tunnel(WebStream& stream, const ParsedUrl& url) {
  const std::string authority = authority_of(url);
  const std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  auto sending = web_detail::send_body(stream, head, nullptr, std::nullopt);
  const auto wrote = co_await std::move(sending);
  if (wrote) throw boost::system::system_error(wrote);
  beast::flat_buffer buffer;
  AnswerParser parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
  if (ec) throw boost::system::system_error(ec);
  const unsigned status = parser.get().result_int();
  if (status / 100 != 2) throw WebClientError("the proxy refused the tunnel: status " + std::to_string(status));
  // Bytes read past the proxy's header sit in this function's own buffer and would be lost to the
  // TLS handshake that follows, so they fail the request.
  if (buffer.size() != 0) throw WebClientError("the proxy sent data before the tunnel opened");
}

async::Task<WebClientResponse> exchange(WebClientRequest request, ParsedUrl url,
                                        std::optional<ParsedUrl> proxy, Clock::time_point deadline) {
  std::optional<web_detail::FileSource> file;
  std::optional<std::uint64_t> length;
  if (request.body_file) {
    // Opened before connecting, so an unreadable file fails without a connection, and its size is
    // known for the Content-Length header.
    file = web_detail::FileSource::open(*request.body_file);
    if (!file) throw WebClientError("cannot read " + request.body_file->string());
    length = file->size();
  } else if (!request.body.empty() || body_expected(request.method)) {
    length = request.body.size();
  }
  const bool absolute_target = proxy && !url.https;
  std::string head = request_head(request, url, absolute_target, length);
  if (!request.body_file) head += request.body;

  const ParsedUrl& dial = proxy ? *proxy : url;
  auto stream = co_await web_detail::connect_stream(dial.host, dial.port, deadline);
  if (url.https) {
    // The tunnel comes before TLS: CONNECT is for the proxy in plain text, and the handshake then
    // runs with the URL's host, not the proxy's.
    if (proxy) co_await open_tunnel(*stream, url);
    auto tls = request.tls ? request.tls : ssl_context_for_root(ssl::get_mozilla_ca_crt());
    auto securing = web_detail::start_client_tls(std::move(stream), std::move(tls), url.host);
    auto secured = co_await std::move(securing);
    stream = std::move(secured);
    // The stream is a new object now; it gets the same time point as before, not a fresh timeout,
    // so all steps share one limit.
    stream->expires_at(deadline);
  }
  auto sending = web_detail::send_body(*stream, std::move(head), file ? &*file : nullptr, std::nullopt);
  const auto wrote = co_await std::move(sending);
  if (wrote) throw boost::system::system_error(wrote);

  AnswerSink sink(request);
  // Destroyed before sink, as it is declared after it, so on an exception or when the coroutine is
  // dropped the begun file is removed while the sink still exists.
  struct Discard {
    AnswerSink* sink;
    bool keep = false;
    ~Discard() {
      if (!keep) sink->discard();
    }
  } discard{&sink};
  beast::flat_buffer buffer;
  // The library reads as much as the buffer holds: without room reserved it
  // would read a body 512 bytes at a time.
  buffer.reserve(web_detail::kChunkSize);
  AnswerParser parser;
  parser.body_limit(boost::none);  // the sink holds its own limit
  parser.get().body() = &sink;
  // A HEAD answer may carry a Content-Length with no body; without this the parser would wait for
  // bytes that do not come.
  if (request.method == "HEAD") parser.skip(true);
  {
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, use_nothrow);
    if (ec) throw boost::system::system_error(ec);
  }
  const auto& header = parser.get();
  const auto encoding = header[http::field::content_encoding];
  std::optional<std::uint64_t> announced;
  if (const auto value = parser.content_length()) announced = *value;
  sink.begin(header.result_int(), same_name(encoding, "gzip"), announced);
  // Already done when the header shows there is no body, as with HEAD, 204 or "Content-Length: 0".
  if (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, use_nothrow);
    // Checked before ec, which then holds only the code that stopped the read: the rethrow gives
    // the caller the real reason, such as a body over max_body.
    if (sink.failure) std::rethrow_exception(sink.failure);
    if (ec) throw boost::system::system_error(ec);
  }
  sink.finish();
  // From here the file is complete and stays; a throw from finish(), such as for a cut gzip
  // stream, still removes it.
  discard.keep = true;

  WebClientResponse response;
  response.status = header.result_int();
  for (const auto& field : header) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = sink.take_body();
  response.body_size = sink.delivered();
  stream->close();
  co_return response;
}

// Turns failures of the transport into WebClientError, leaving
// cancellation as it is.
async::Task<WebClientResponse> checked_exchange(WebClientRequest request, ParsedUrl url,
                                                std::optional<ParsedUrl> proxy, Clock::time_point deadline) {
  std::optional<WebClientError> failure;
  try {
    auto running = exchange(std::move(request), std::move(url), std::move(proxy), deadline);
    WebClientResponse response = co_await std::move(running);
    co_return response;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = transport_error(e);
  } catch (const std::system_error& e) {
    // A failed FileSource::read() while sending arrives here and gets the kind other.
    failure = WebClientError(e.what());
  }
  throw *failure;
}

}  // namespace

WebClientError::Kind transport_failure_kind(const boost::system::error_code& code) {
  using Kind = WebClientError::Kind;
  if (code == beast::error::timeout || code == asio::error::timed_out) return Kind::timed_out;
  if (code == asio::error::connection_refused || code == asio::error::host_unreachable ||
      code == asio::error::network_unreachable || code == asio::error::host_not_found ||
      code == asio::error::host_not_found_try_again) {
    return Kind::unreachable;
  }
  return Kind::other;
}

const std::string* find_header(const WebHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The pointer goes into headers and is valid only while that entry stays in place.
    if (same_name(key, name)) return &value;
  }
  return nullptr;
}

async::Task<WebClientResponse> web_request(WebClientRequest request) {
  ParsedUrl url = detail::parse_url(request.url, /*allow_http=*/true);
  std::optional<ParsedUrl> proxy;
  if (request.proxy) {
    proxy = detail::parse_url(*request.proxy, /*allow_http=*/true);
    if (proxy->https) throw std::invalid_argument("the proxy must be an http URL: " + *request.proxy);
  }
  if (!is_token(request.method)) throw std::invalid_argument("not an HTTP method: " + request.method);
  for (const auto& [name, value] : request.headers) check_header(name, value);
  // Copied out because request is moved into checked_exchange() before with_timeout() needs the
  // value.
  const auto timeout = request.timeout;
  const auto deadline = Clock::now() + timeout;
  // The streams' deadline bounds the sockets; the outer limit also covers
  // the name lookups.
  auto exchanging = checked_exchange(std::move(request), std::move(url), std::move(proxy), deadline);
  auto answer = co_await async::with_timeout(std::move(exchanging), timeout);
  // An empty answer means the outer limit ran out first; a stream deadline that fires first
  // arrives as the same error through transport_error().
  if (!answer) throw WebClientError("the request timed out", WebClientError::Kind::timed_out);
  co_return std::move(*answer);
}

}  // namespace morv::rpc
