#pragma once
// Peer addresses: PeerInfo (a resolved IP address and port, with the key and
// network group that address bucketing uses), UnresolvedPeerInfo (a host name
// or address text and a port) and the TimestampedPeerInfo record that peers
// exchange. Immutable values; safe to share between threads.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/util/ints.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

class PeerInfo {
 public:
  // `host` must be IPv4 or IPv6 address text; throws ValueError otherwise, and
  // when the port does not fit a uint16.
  PeerInfo(std::string_view host, std::int64_t port);
  PeerInfo(std::string_view host, uint16 port) : PeerInfo(host, std::int64_t{port.value()}) {}

  // The address's text form.
  std::string host() const;
  uint16 port() const { return port_; }
  bool is_ipv4() const { return ipv4_; }
  // The 16 address bytes (IPv4 in its last four, after ten zero bytes and FF FF).
  const std::array<std::uint8_t, 16>& address_bytes() const { return addr_; }

  // 18 bytes: the address as IPv6 (IPv4 a.b.c.d as 20 02 a b c d and ten zero
  // bytes), then the port, high byte first. The address manager's key.
  std::vector<std::uint8_t> get_key() const;
  // The network group for bucketing: 01 and the first two bytes of an IPv4
  // address, or 00 and the first four bytes of an IPv6 address.
  std::vector<std::uint8_t> get_group() const;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
  friend auto operator<=>(const PeerInfo&, const PeerInfo&) = default;

 private:
  std::array<std::uint8_t, 16> addr_{};
  bool ipv4_ = false;
  uint16 port_;
};

struct UnresolvedPeerInfo {
  std::string host;  // a name or an address
  uint16 port;
  friend bool operator==(const UnresolvedPeerInfo&, const UnresolvedPeerInfo&) = default;
};

struct TimestampedPeerInfo {
  std::string host;
  uint16 port;
  uint64 timestamp;
  MORV_STREAMABLE(TimestampedPeerInfo, host, port, timestamp)
};

}  // namespace morv

template <>
struct std::hash<morv::PeerInfo> {
  std::size_t operator()(const morv::PeerInfo& p) const noexcept;
};

template <>
struct std::hash<morv::UnresolvedPeerInfo> {
  std::size_t operator()(const morv::UnresolvedPeerInfo& p) const noexcept {
    return std::hash<std::string>{}(p.host) * 31 + p.port.value();
  }
};

namespace morv {
MORV_STREAMABLE_EXTERN(TimestampedPeerInfo)
}  // namespace morv
