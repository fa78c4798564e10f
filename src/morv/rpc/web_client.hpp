#pragma once
// The one HTTP(S) client for servers that are not our own RPC services: pool
// servers, IP-echo services, tree-file mirrors, data-layer plugins and S3.
// One request per connection; no redirects are followed (a 3xx answer is
// returned like any other); only http and https URLs. Loop-only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "morv/async/task.hpp"
#include "morv/ssl/tls_context.hpp"

namespace morv::rpc {

// Header names and values in the order sent or received; names compare
// without regard to case.
using WebHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any case), or null.
const std::string* find_header(const WebHeaders& headers, std::string_view name);

struct WebClientRequest {
  std::string method = "GET";  // any HTTP method token
  // "http://host[:port][/path][?query]" or "https://..." (IPv6 hosts in
  // brackets); nothing else is dialled.
  std::string url;
  // Sent as given after the Host header, which a "Host" entry here replaces
  // (the default names the URL's host, and its port unless the scheme's).
  WebHeaders headers;
  // The request body: the file's bytes, streamed, when `body_file` is given,
  // else `body`. Content-Length is sent for any body and for every method but
  // GET, HEAD, DELETE, OPTIONS and TRACE.
  std::string body;
  std::optional<std::filesystem::path> body_file;
  // A 2xx answer's body is streamed into this file (created or truncated;
  // removed again when the request fails); other answers' bodies stay in
  // `WebClientResponse::body`.
  std::optional<std::filesystem::path> output_file;
  // The most answer body bytes held in memory (after inflating).
  std::size_t max_body = 1024 * 1024;
  // Called as the answer body arrives: the body bytes received as sent (so
  // compressed bytes when gzip), and the Content-Length when the server gave
  // one; `received` never exceeds `total`.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  // Sends "accept-encoding: gzip" and inflates a gzip answer body.
  bool accept_gzip = false;
  // An HTTP proxy, "http://host:port": http URLs are asked of it in absolute
  // form, https URLs through a CONNECT tunnel.
  std::optional<std::string> proxy;
  // Verifies https servers; null for the public CA bundle
  // (ssl::get_mozilla_ca_crt()) with the host name checked.
  std::shared_ptr<TlsContext> tls;
  // The whole exchange, name lookups and proxy included.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

struct WebClientResponse {
  unsigned status = 0;
  WebHeaders headers;
  // The body (inflated when gzip), unless it went to the output file.
  std::string body;
  // Body bytes delivered, to memory or to the file.
  std::uint64_t body_size = 0;
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// Every failure of a request but cancellation and a request the client does
// not make: connection, TLS, time limit, proxy refusal, an over-long or
// malformed answer, a bad gzip body, the files.
class WebClientError : public std::runtime_error {
 public:
  enum class Kind {
    other,        // anything after the connection was made, and the files
    unreachable,  // no connection at all: refused, host or network unreachable, unknown host
    timed_out,    // the time limit ran out
  };
  explicit WebClientError(const std::string& what, Kind kind = Kind::other) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool timed_out() const { return kind_ == Kind::timed_out; }

 private:
  Kind kind_;
};

// The kind of a failure of the transport that ended with `code`.
WebClientError::Kind transport_failure_kind(const boost::system::error_code& code);

// Sends one request and reads its answer, whatever its status. Throws
// std::invalid_argument for a URL of another scheme or form, a method that is
// no token, or a header with a line break; WebClientError for the failures it
// lists; boost::system::system_error `operation_aborted` when the calling task
// is cancelled.
async::Task<WebClientResponse> web_request(WebClientRequest request);

}  // namespace morv::rpc
