/*
 * Turns host text into address values and answers range and trust questions about them. Parsing
 * settles the address family once, and networks, range tests and the resolver all build on the
 * parsed value. A range test reduces both sides to integers and compares their leading bits. The
 * one object kept between calls is the list of private networks, built on first use and then only
 * read.
 */
#include "morv/server/network.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "morv/async/task.hpp"
#include "morv/util/errors.hpp"

namespace morv {

namespace {

// Ranges that are not globally reachable (IANA special-purpose registries).
constexpr std::string_view kPrivateNetworks[] = {
    "0.0.0.0/8",      "10.0.0.0/8",      "127.0.0.0/8",     "169.254.0.0/16",  "172.16.0.0/12",
    "192.0.0.0/29",   "192.0.0.170/31",  "192.0.2.0/24",    "192.168.0.0/16",  "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",     "255.255.255.255/32",
    "::1/128",        "::/128",          "100::/64",        "2001::/23",
    "2001:2::/48",    "2001:db8::/32",   "2001:10::/28",    "fc00::/7",        "fe80::/10",
};

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IPAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes_.data()) == 1) {
    a.v4_ = true;
    return a;
  }
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, kMappedPrefix)) {
    a.v4_ = true;
    std::copy(b.begin() + 12, b.end(), a.bytes_.begin());
    return a;
  }
  a.v4_ = false;
  a.bytes_ = b;
  return a;
}

IPAddress IPAddress::create(std::string_view text) {
  auto a = parse(text);
  if (!a) throw ValueError(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", text));
  return *a;
}

std::vector<std::uint8_t> IPAddress::packed() const {
  return std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + (v4_ ? 4 : 16));
}

unsigned __int128 IPAddress::value() const {
  unsigned __int128 v = 0;
  for (std::uint8_t b : packed()) v = (v << 8) | b;
  return v;
}

std::string IPAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  const char* text = inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return text ? std::string(text) : std::string();
}

bool IPAddress::is_private() const {
  // Built once, on the first call; a malformed entry in the table would surface there as a
  // ValueError.
  static const std::vector<IPNetwork> networks = [] {
    std::vector<IPNetwork> n;
    for (auto text : kPrivateNetworks) n.push_back(IPNetwork::create(text));
    return n;
  }();
  // IPv4-mapped addresses were folded into IPv4 on parsing, so the mapped
  // range needs no entry: each is judged as the IPv4 address it maps.
  return std::any_of(networks.begin(), networks.end(), [this](const IPNetwork& n) { return n.contains(*this); });
}

IPNetwork IPNetwork::create(std::string_view text) {
  const auto slash = text.find('/');
  IPNetwork n;
  const std::string_view address = text.substr(0, slash);
  // A mapped address is a v6 text but an IPv4 address here; a network
  // written that way would change meaning, so it is refused.
  auto a = IPAddress::parse(address);
  if (!a || (a->is_v4() && address.find(':') != std::string_view::npos)) {
    throw ValueError(fmt::format("'{}' does not appear to be an IPv4 or IPv6 network", text));
  }
  const int max_prefix = a->is_v4() ? 32 : 128;
  int prefix = max_prefix;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Only one to three plain digits pass. This keeps out the signs and spaces that std::stoi
    // would accept, and three digits cannot overflow an int.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw ValueError(fmt::format("'{}' does not appear to be an IPv4 or IPv6 network", text));
    }
    prefix = std::stoi(std::string(digits));
    // The limit depends on the family: "/33" is refused for IPv4 but valid for IPv6.
    if (prefix > max_prefix) throw ValueError(fmt::format("'{}' does not appear to be an IPv4 or IPv6 network", text));
  }
  n.base_ = *a;
  n.prefix_ = prefix;
  return n;
}

bool IPNetwork::contains(const IPAddress& address) const {
  if (address.is_v4() != base_.is_v4()) return false;
  const int bits = base_.is_v4() ? 32 : 128;
  // Prefix 0 must return before the shift, because shifting a 128-bit value by 128 is undefined.
  if (prefix_ == 0) return true;
  const int shift = bits - prefix_;
  return (address.value() >> shift) == (base_.value() >> shift);
}

std::string IPNetwork::to_string() const { return fmt::format("{}/{}", base_.to_string(), prefix_); }

bool is_localhost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1";
}

bool is_in_network(std::string_view host, const std::vector<IPNetwork>& networks) {
  auto a = IPAddress::parse(host);
  if (!a) return false;
  return std::any_of(networks.begin(), networks.end(), [&](const IPNetwork& n) { return n.contains(*a); });
}

bool is_trusted_peer(std::string_view host, const bytes32& node_id, const std::set<std::string>& trusted_peers,
                     bool testing) {
  // `testing` only switches off the localhost shortcut; a listed node id is still trusted.
  if (is_localhost(host) && !testing) return true;
  return trusted_peers.contains(node_id.to_string());
}

async::Task<IPAddress> resolve(std::string host, bool prefer_ipv6) {
  if (auto a = IPAddress::parse(host)) co_return *a;
  namespace asio = boost::asio;
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, "", async::use_nothrow);
  // Cancellation is passed on as itself, so that callers can tell it from a name that does not
  // resolve.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  std::optional<IPAddress> preferred, other;
  if (!ec) {
    for (const auto& r : results) {
      auto a = IPAddress::parse(r.endpoint().address().to_string());
      // An IPv6 result with a scope id, such as "fe80::1%eth0", does not parse and is skipped.
      if (!a) continue;
      // The first hit of each family is kept, so resolver order decides within a family and
      // `prefer_ipv6` only decides between the two.
      if (a->is_v6() == prefer_ipv6) {
        if (!preferred) preferred = a;
      } else if (!other) {
        other = a;
      }
    }
  }
  if (preferred) co_return *preferred;
  if (other) co_return *other;
  throw std::runtime_error(fmt::format("failed to resolve {} into an IP address", host));
}

}  // namespace morv
