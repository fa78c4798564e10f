#pragma once
// Address values and rules shared by the peer server, its connections and
// the services: IP addresses and networks, host resolution, and the
// localhost and trusted-peer tests. Values are immutable and thread-safe;
// `resolve` runs on the calling task's event loop.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "morv/async/task.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 text ("::ffff:1.2.3.4") is
// taken as the IPv4 address it maps, so that one host has one form.
class IPAddress {
 public:
  // Throws ValueError when `text` is no address.
  static IPAddress create(std::string_view text);
  static std::optional<IPAddress> parse(std::string_view text);

  bool is_v4() const { return v4_; }
  bool is_v6() const { return !v4_; }
  // 4 or 16 bytes, network order.
  std::vector<std::uint8_t> packed() const;
  // The address as one unsigned number.
  unsigned __int128 value() const;
  std::string to_string() const;
  // Not globally reachable: loopback, private, link-local, documentation,
  // reserved and the other special-purpose ranges of the address registries.
  bool is_private() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
  friend auto operator<=>(const IPAddress&, const IPAddress&) = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four
};

// An address range in CIDR form. Host bits may be set ("10.1.2.3/8" is
// 10.0.0.0/8).
class IPNetwork {
 public:
  // Throws ValueError for anything but "address/prefix" or a bare address
  // (a host network), with a prefix no longer than the family allows.
  static IPNetwork create(std::string_view text);
  // False for an address of the other family.
  bool contains(const IPAddress& address) const;
  std::string to_string() const;

 private:
  IPAddress base_;
  int prefix_ = 0;
};

// True for exactly "127.0.0.1", "localhost", "::1" and "0:0:0:0:0:0:0:1";
// hosts are compared as normalised text (IPv4-mapped forms given as IPv4).
bool is_localhost(std::string_view host);

// Whether `host`, read as an address, lies in one of `networks`; a host that
// is no address text lies in none.
bool is_in_network(std::string_view host, const std::vector<IPNetwork>& networks);

// A peer is trusted when it is localhost (unless `testing`, where tests run
// everything on localhost and must be able to see untrusted peers), or when
// the lowercase hex of its node id is listed in `trusted_peers`.
bool is_trusted_peer(std::string_view host, const bytes32& node_id, const std::set<std::string>& trusted_peers,
                     bool testing);

// Address text is taken as it is; a name is looked up on the loop, taking
// the first IPv4 result (IPv6 when `prefer_ipv6`), else the first of the
// other family. Throws std::runtime_error "failed to resolve {host} into an
// IP address" when the name gives no address.
async::Task<IPAddress> resolve(std::string host, bool prefer_ipv6 = false);

}  // namespace morv
