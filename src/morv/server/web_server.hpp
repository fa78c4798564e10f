#pragma once
// A generic HTTP(S) listener over a table of routes, for the programs that
// serve plain HTTP requests (the data layer's file server and plugins). The
// HTTP library stays in web_server.cpp: requests and answers cross this
// header as plain values. No access log. Loop-only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/server/network.hpp"
#include "morv/ssl/tls_context.hpp"
#include "morv/util/log.hpp"

namespace morv {

using rpc::WebHeaders;

struct WebRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?", not decoded
  std::string query;   // after "?", not decoded
  // The last segment of a route "/.../{name}": name to the segment as sent.
  std::map<std::string, std::string> match;
  WebHeaders headers;
  std::string body;
  std::string remote_host;  // IPv4-mapped addresses given as IPv4
  std::uint16_t remote_port = 0;
  const std::string* header(std::string_view name) const { return rpc::find_header(headers, name); }
};

struct WebResponse {
  unsigned status = 200;
  // Sent as given; Content-Length and Connection are the server's.
  WebHeaders headers;
  std::string body;
  // The body is this file instead, read from disk piece by piece as it is
  // sent. A file that cannot be opened makes the answer a 500.
  std::optional<std::filesystem::path> file;
};

// Handlers run as tasks of the server; one that throws makes the answer a
// 500 (logged).
using WebHandler = std::function<async::Task<WebResponse>(WebRequest)>;

struct WebRoute {
  std::string method;  // "GET", "POST", ...
  // "/exact/path", or a path whose last segment is "{name}": it matches one
  // non-empty segment without "/", given as WebRequest::match["name"].
  std::string path;
  WebHandler handler;
};

struct WebServerOptions {
  // Longer request bodies are answered 413.
  std::size_t max_request_body = 1048576;
  // An accepting context for HTTPS (which asks clients for certificates when
  // it was made to); plain HTTP when null.
  std::shared_ptr<TlsContext> tls;
  // How long an open connection may wait for its next request.
  std::chrono::steady_clock::duration keepalive_timeout = std::chrono::seconds(75);
  // How long close() lets requests in progress finish before ending them.
  std::chrono::steady_clock::duration shutdown_timeout = std::chrono::seconds(60);
  // Which family's port listen_port() reports (select_port).
  bool prefer_ipv6 = false;
  Logger log{"morv.server.web"};
};

class WebServer {
 public:
  // Listens on `host`: "", "0.0.0.0" or "::" for every interface of both
  // families (on one port), "localhost" for the loopback addresses of both
  // families (IPv6 only where the system has it), an address, or a name
  // (resolve()); `port` 0 lets the system choose. Throws
  // boost::system::system_error when it cannot listen, std::invalid_argument
  // for a route path it cannot match.
  static async::Task<std::shared_ptr<WebServer>> create(std::string host, std::uint16_t port,
                                                        std::vector<WebRoute> routes, WebServerOptions options);

  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::uint16_t listen_port() const;
  // Stops accepting, ends idle connections, and lets requests in progress
  // finish for up to the shutdown timeout; each then ends its connection.
  void close();
  // Returns once close() has finished. Throws std::logic_error "WebServer
  // stop not triggered" when close() was not called.
  async::Task<void> await_closed();

  struct Impl;

 private:
  explicit WebServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The port of the first bound address of the preferred family (IPv6 when
// `prefer_ipv6`, else IPv4), else that of the first address. Throws
// std::invalid_argument for an empty list.
std::uint16_t select_port(bool prefer_ipv6, const std::vector<std::pair<IPAddress, std::uint16_t>>& bound);

}  // namespace morv
