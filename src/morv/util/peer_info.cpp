/*
 * Parses IPv4 or IPv6 text into 16 bytes and a flag, then derives the text form, bucketing key,
 * group and hash from them. The constructor fills the array once; the other methods only read it
 * and pick the IPv4 or IPv6 layout by the flag.
 */
#include "morv/util/peer_info.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace morv {

PeerInfo::PeerInfo(std::string_view host, std::int64_t port) : port_(port) {
  const std::string text(host);
  std::uint8_t v4[4];
  // inet_pton stops at a NUL; text with one inside is no address at all.
  if (text.find('\0') != std::string::npos) throw ValueError("address text holds a NUL character");
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    ipv4_ = true;
    addr_[10] = 0xff;
    addr_[11] = 0xff;
    std::copy(v4, v4 + 4, addr_.begin() + 12);
  } else if (inet_pton(AF_INET6, text.c_str(), addr_.data()) != 1) {
    throw ValueError("'" + text + "' does not appear to be an IPv4 or IPv6 address");
  }
}

std::string PeerInfo::host() const {
  char buf[INET6_ADDRSTRLEN];
  if (ipv4_) return inet_ntop(AF_INET, addr_.data() + 12, buf, sizeof buf);
  return inet_ntop(AF_INET6, addr_.data(), buf, sizeof buf);
}

std::vector<std::uint8_t> PeerInfo::get_key() const {
  std::vector<std::uint8_t> key(16);
  if (ipv4_) {
    key[0] = 0x20;
    key[1] = 0x02;
    std::copy(addr_.begin() + 12, addr_.end(), key.begin() + 2);
  } else {
    std::copy(addr_.begin(), addr_.end(), key.begin());
  }
  // Port 8080 is 0x1F90, so 1F is appended here and 90 next; the cast drops the higher bits.
  key.push_back(static_cast<std::uint8_t>(port_.value() >> 8));
  key.push_back(static_cast<std::uint8_t>(port_.value()));
  return key;
}

std::vector<std::uint8_t> PeerInfo::get_group() const {
  if (ipv4_) return {0x01, addr_[12], addr_[13]};
  return {0x00, addr_[0], addr_[1], addr_[2], addr_[3]};
}

}  // namespace morv

std::size_t std::hash<morv::PeerInfo>::operator()(const morv::PeerInfo& p) const noexcept {
  const auto& a = p.address_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(a.data()), a.size())) * 31 +
         p.port().value();
}
