// Requests to outside services (pool servers, IP-echo services) through the
// web client, optionally through the HTTPS proxy the environment names.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "morv/rpc/rpc_transport.hpp"
#include "morv/rpc/web_client.hpp"

namespace morv::rpc {

namespace {

using detail::ParsedUrl;

// The lower-case name wins. A variable that is set but empty counts as unset, so the upper-case
// one is still tried; the result is empty when neither has text.
std::string env_text(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The lambda takes an unsigned char because std::tolower is undefined for the negative values a
// plain char may hold.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True when the host must be reached directly. An entry covers the name itself and its subdomains:
// ".example.org" loses its dot and then matches "example.org" and "api.example.org", but not
// "myexample.org", because the suffix is compared with a dot in front.
bool no_proxy_names(const std::string& host) {
  const std::string list = env_text("no_proxy", "NO_PROXY");
  const std::string name = lowercase(host);
  std::size_t start = 0;
  // The last entry ends at list.size(), which puts `start` one past it and ends the loop. An empty
  // list takes one pass with an empty entry, which is skipped.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    std::string entry = lowercase(list.substr(start, end - start));
    start = end + 1;
    // For an entry of blanks alone the search gives npos, so this erases all of it; the next line
    // then works on an empty string.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (name == entry || (name.size() > entry.size() && name.ends_with("." + entry))) return true;
  }
  return false;
}

void check_method(const std::string& method) {
  if (method != "GET" && method != "POST" && method != "PUT") {
    throw std::invalid_argument("unsupported method: " + method);
  }
}

}  // namespace

// A value without a scheme is read as http, so "proxy.example:3128" gives the host "proxy.example"
// and port 3128. A proxy value that parse_url refuses throws std::invalid_argument rather than
// being ignored.
std::optional<std::pair<std::string, std::uint16_t>> https_proxy_for(const std::string& host) {
  std::string proxy = env_text("https_proxy", "HTTPS_PROXY");
  if (proxy.empty() || no_proxy_names(host)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  const ParsedUrl parsed = detail::parse_url(proxy, /*allow_http=*/true);
  return std::make_pair(parsed.host, parsed.port);
}

async::Task<HttpAnswer> https_get(std::shared_ptr<TlsContext> tls, std::string url, std::size_t max_body,
                                  std::chrono::steady_clock::duration timeout) {
  // Called for its exception alone: an unusable or plain http URL is refused before a request is
  // built.
  detail::parse_url(url, /*allow_http=*/false);
  WebClientRequest request;
  request.url = std::move(url);
  request.tls = std::move(tls);
  request.max_body = max_body;
  request.timeout = timeout;
  WebClientResponse response = co_await web_request(std::move(request));
  co_return HttpAnswer{response.status, std::move(response.body)};
}

async::Task<HttpAnswer> outside_request(std::shared_ptr<TlsContext> tls, OutsideRequest request, std::size_t max_body,
                                        std::chrono::steady_clock::duration timeout) {
  // Parsed before request.url is moved away below; the host and scheme found here decide on the
  // proxy.
  const ParsedUrl url = detail::parse_url(request.url, request.allow_http);
  check_method(request.method);
  WebClientRequest web;
  web.method = request.method;
  web.url = std::move(request.url);
  web.headers = std::move(request.headers);
  if (request.json_body) {
    web.headers.emplace_back("Content-Type", "application/json");
    web.body = std::move(*request.json_body);
  }
  if (request.use_proxy && request.method == "GET" && url.https) {
    if (const auto proxy = https_proxy_for(url.host)) {
      const std::string host = proxy->first.find(':') != std::string::npos ? "[" + proxy->first + "]" : proxy->first;
      web.proxy = "http://" + host + ":" + std::to_string(proxy->second);
    }
  }
  web.tls = std::move(tls);
  web.max_body = max_body;
  web.timeout = timeout;
  WebClientResponse response = co_await web_request(std::move(web));
  co_return HttpAnswer{response.status, std::move(response.body)};
}

}  // namespace morv::rpc
