#pragma once
// A small DNS message codec (RFC 1035) for the seeder and its tests: the
// header, questions and resource records with their data as bytes, the
// EDNS UDP size of an OPT record, and name compression on output. Parsing
// is bounded by the message: lengths and pointers are checked, pointers
// must point backwards, and anything malformed is a ValueError. Values;
// thread-compatible.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morv::seeder {

namespace dns {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t OPT = 41;
inline constexpr std::uint16_t ANY = 255;
inline constexpr std::uint16_t CLASS_IN = 1;
// Header flag bits.
inline constexpr std::uint16_t FLAG_QR = 0x8000;
inline constexpr std::uint16_t FLAG_AA = 0x0400;
inline constexpr std::uint16_t FLAG_TC = 0x0200;
inline constexpr std::uint16_t FLAG_RD = 0x0100;
inline constexpr std::uint16_t FLAG_RA = 0x0080;
}  // namespace dns

struct DnsQuestion {
  std::string name;  // dotted, ending in "." (the root is ".")
  std::uint16_t type = dns::A;
  std::uint16_t cls = dns::CLASS_IN;
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = dns::A;
  std::uint16_t cls = dns::CLASS_IN;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authority;
  std::vector<DnsRecord> additional;  // without the OPT record
  // The OPT record's UDP size, when the message has one.
  std::optional<std::uint16_t> edns_udp_size;
};

// Throws ValueError for a message that is cut short, has a bad label or
// pointer, or bytes left over.
DnsMessage parse_dns_message(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_dns_message(const DnsMessage& message);

// Record data; names in it are written uncompressed.
std::vector<std::uint8_t> name_rdata(const std::string& name);
std::vector<std::uint8_t> mx_rdata(std::uint16_t preference, const std::string& exchange);
std::vector<std::uint8_t> soa_rdata(const std::string& mname, const std::string& rname, std::uint32_t serial,
                                    std::uint32_t refresh, std::uint32_t retry, std::uint32_t expire,
                                    std::uint32_t minimum);
// The uncompressed name at the start of record data (NS, CNAME).
std::string name_from_rdata(std::span<const std::uint8_t> rdata);
// "1.2.3.4" or "2001:db8::1" from A or AAAA data.
std::string address_from_rdata(const DnsRecord& record);
// Lower case ASCII, for comparing names.
std::string lower_name(std::string name);

}  // namespace morv::seeder
