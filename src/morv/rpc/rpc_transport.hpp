#pragma once
// The HTTPS plumbing under RpcServer and RpcClient, kept behind plain types
// so that only the transport's own files (see https_stream.hpp) hold the
// transport library. Internal to morv_rpc, except https_get and
// outside_request, which call outside services through the web client
// (web_client.hpp). Loop-only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/ssl/tls_context.hpp"

namespace morv::rpc::detail {

struct HttpAnswer {
  unsigned status = 200;
  std::string body;
};
// Route path and body in, answer out. Must not throw.
using HttpHandler = std::function<async::Task<HttpAnswer>(std::string path, std::string body)>;

// An HTTPS listener serving POST requests; `tls` is an accepting context.
class HttpsListener {
 public:
  // Binds and starts accepting. Throws std::system_error.
  HttpsListener(async::Executor ex, std::shared_ptr<TlsContext> tls, const std::string& host, std::uint16_t port,
                std::size_t body_limit, HttpHandler handler);
  ~HttpsListener();
  std::uint16_t port() const;
  // Stops accepting and ends open connections.
  void close();
  async::Task<void> await_closed();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One POST over a new connection made with the dialing context `tls`; the
// answer's status and body. Throws boost::system::system_error for transport
// failures.
async::Task<HttpAnswer> https_post(std::shared_ptr<TlsContext> tls, std::string host, std::uint16_t port,
                                   std::string path, std::string body);

inline constexpr std::uint16_t kHttpsPort = 443;
inline constexpr std::uint16_t kHttpPort = 80;

struct ParsedUrl {
  bool https = true;
  std::string host;  // without brackets
  std::uint16_t port = kHttpsPort;
  std::string host_field;  // the Host header: bracketed IPv6, port unless the scheme's own
  std::string target = "/";
};
// "https://host[:port][/path]" (IPv6 hosts in brackets), or "http://..."
// when `allow_http`; no user information, blanks or control characters.
// Throws std::invalid_argument.
ParsedUrl parse_url(std::string_view url, bool allow_http);

}  // namespace morv::rpc::detail

namespace morv::rpc {

using detail::HttpAnswer;

// One GET of `url` ("https://host[:port][/path]", IPv6 hosts in brackets)
// over a new connection made with the dialing context `tls`, which decides
// whether the server's certificate must name the host (ssl_context_for_root
// does). The answer's status and body, whatever the status. The whole
// exchange, name lookup included, must end within `timeout` and the body may
// not exceed `max_body` bytes. Throws std::invalid_argument for a URL of
// another form, WebClientError for transport failures, an over-long answer,
// and the timeout.
async::Task<HttpAnswer> https_get(std::shared_ptr<TlsContext> tls, std::string url, std::size_t max_body,
                                  std::chrono::steady_clock::duration timeout);

// A request to an outside service (a pool server). The body, when given, is
// sent as JSON. Only GET requests may go through a proxy.
struct OutsideRequest {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;             // as parse_url reads it
  bool allow_http = false;     // plain http:// URLs too (test networks)
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> json_body;
  // Through the proxy the environment names for https URLs (https_proxy or
  // HTTPS_PROXY, "http://host:port"), with a CONNECT tunnel, unless
  // no_proxy or NO_PROXY names the host (or a domain above it, or "*").
  bool use_proxy = false;
};

// One request over a new connection; https URLs are verified with the
// dialing context `tls` (ssl_context_for_root names the host). The answer's
// status and body, whatever the status. The whole exchange, name lookup and
// proxy included, must end within `timeout`, and the body may not exceed
// `max_body` bytes. Throws std::invalid_argument for a URL or method it does
// not take, WebClientError (web_client.hpp) for transport failures, an
// over-long answer, the timeout and a proxy that refuses the tunnel.
async::Task<HttpAnswer> outside_request(std::shared_ptr<TlsContext> tls, OutsideRequest request, std::size_t max_body,
                                        std::chrono::steady_clock::duration timeout);

// The proxy for `host` from the environment as OutsideRequest says, as
// "host:port"; nothing when none applies.
std::optional<std::pair<std::string, std::uint16_t>> https_proxy_for(const std::string& host);

}  // namespace morv::rpc
