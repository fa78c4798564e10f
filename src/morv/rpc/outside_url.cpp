// URLs of outside services: parsed strictly, so that nothing in them can
// change the request line or add a header.
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morv/rpc/rpc_transport.hpp"

namespace morv::rpc::detail {

// Splits the URL into host, port, request target and Host header text, in that order of
// dependence: the scheme sets the default port, the authority may replace it, and the header text
// is finished last. Input that does not fit throws std::invalid_argument with the reason and the
// whole URL.
ParsedUrl parse_url(std::string_view url, bool allow_http) {
  auto bad = [&](const char* why) {
    const std::string kind = allow_http ? "http or https" : "https";
    return std::invalid_argument("not a usable " + kind + " URL (" + std::string(why) + "): " + std::string(url));
  };
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with(kHttps)) {
    rest = url.substr(kHttps.size());
  } else if (allow_http && url.starts_with(kHttp)) {
    rest = url.substr(kHttp.size());
    out.https = false;
    out.port = kHttpPort;
  } else {
    throw bad("scheme");
  }
  // Nothing that could end the request line or a header reaches the request.
  for (char c : rest) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // as if they were control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw bad("blank or control character");
  }
  // The fragment goes first, so that a slash inside it is not taken for the start of the path:
  // "h#/a" leaves the authority "h".
  rest = rest.substr(0, rest.find('#'));
  const std::size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  if (path_start != std::string_view::npos) {
    out.target = std::string(rest.substr(path_start));
    // A query may follow the host directly, but a request target must begin with a slash: "h?q=1"
    // gives "/?q=1".
    if (out.target.front() == '?') out.target.insert(0, "/");
  }
  if (authority.find('@') != std::string_view::npos) throw bad("user information");
  std::string_view port_text;
  bool has_port = false;
  // "[::1]:8443" gives the host "::1" for dialing and "[::1]" for the header, to which the port is
  // added at the end.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw bad("unclosed bracket");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw bad("text after the address");
      port_text = after.substr(1);
      has_port = true;
    }
    out.host_field = "[" + out.host + "]";
  } else {
    // Splitting at the first colon means an IPv6 address needs brackets: "fe80::1" leaves ":1" as
    // the port text and is refused.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    out.host = std::string(authority.substr(0, colon));
    out.host_field = out.host;
  }
  if (out.host.empty()) throw bad("no host");
  if (has_port) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be a number from 1 to 65535. Empty text ("host:") and trailing
    // characters ("80a") are refused too.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      throw bad("port");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  if (out.port != (out.https ? kHttpsPort : kHttpPort)) out.host_field += ":" + std::to_string(out.port);
  return out;
}

}  // namespace morv::rpc::detail
