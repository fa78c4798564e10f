/*
 * Converts DNS messages between wire bytes and DnsMessage, and builds or reads the record data of
 * a few types. Reader is a bounds-checked cursor that throws ValueError on malformed input; Writer
 * appends fields and compresses names. Record data is treated as opaque bytes in both directions,
 * so the *_rdata helpers write names uncompressed and the from_rdata functions decode them
 * separately. The EDNS OPT record is held apart from the other records, as a UDP size.
 */
#include "morv/seeder/dns_message.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "morv/server/network.hpp"
#include "morv/util/errors.hpp"

namespace morv::seeder {

namespace {

// Six 16-bit fields: id, flags and the four section counts.
constexpr std::size_t kHeaderSize = 12;
// A length byte has six bits for the length; its top two bits mark the kind of label.
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;

// Reads big-endian fields from a view it does not own, so the bytes must outlive it. Each read
// checks the space left before it moves pos_.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::uint8_t u8() {
    need(1);
    return b_[pos_++];
  }
  std::uint16_t u16() {
    need(2);
    // High byte first: 0x12, 0x34 gives 0x1234.
    const std::uint16_t v = static_cast<std::uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    // Read in a statement of its own, so the high half is sure to be taken before the low one.
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    need(n);
    std::vector<std::uint8_t> out(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  // A name at the current position (following backward pointers).
  std::string name() {
    // `at` walks the labels and may jump back, while pos_ moves only once, to the byte after the
    // name as it stands here. Reading of the next field then resumes in the right place.
    std::string out;
    std::size_t at = pos_;
    bool jumped = false;
    std::size_t limit_for_pointer = pos_;  // a pointer must point before the name
    while (true) {
      if (at >= b_.size()) throw ValueError("DNS name runs past the message");
      const std::uint8_t len = b_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= b_.size()) throw ValueError("DNS name pointer cut short");
        // The low 14 bits are an offset from the start of the message: C0 0C points to byte 12.
        const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | b_[at + 1]);
        // Each target must lie before the previous one, so a chain of pointers keeps moving back
        // and cannot loop.
        if (target >= limit_for_pointer) throw ValueError("DNS name pointer does not point backwards");
        // Only the first pointer ends the name in place; later ones are met inside text that was
        // read before.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        limit_for_pointer = target;
        at = target;
        continue;
      }
      // Top bits 01 and 10 are neither a plain label nor a pointer.
      if (len & 0xC0) throw ValueError("bad DNS label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        break;
      }
      if (at + 1 + len > b_.size()) throw ValueError("DNS label runs past the message");
      for (std::size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(b_[at + 1 + i]);
        // The result is dotted text, where a dot inside a label would look like a separator to
        // labels_of().
        if (c == '.' || c == '\\') throw ValueError("DNS label with a dot or backslash");
        out.push_back(c);
      }
      out.push_back('.');
      // Checked after each label, so the text stays bounded even when pointers chain many labels
      // together.
      if (out.size() > kMaxName) throw ValueError("DNS name too long");
      at += 1 + len;
    }
    // The root name has no labels and is given as a single dot.
    return out.empty() ? "." : out;
  }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return b_.size() - pos_; }

 private:
  void need(std::size_t n) const {
    // Written as a subtraction because pos_ never exceeds the size, whereas pos_ + n could
    // overflow.
    if (b_.size() - pos_ < n) throw ValueError("DNS message cut short");
  }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Splits dotted text; the final dot is optional. "a.b." and "a.b" both give a and b, "." gives no
// labels, and "a..b" throws.
std::vector<std::string> labels_of(const std::string& name) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (start < name.size()) {
    const auto dot = name.find('.', start);
    const std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) {
      if (dot == std::string::npos || dot + 1 == name.size()) break;
      throw ValueError(fmt::format("empty label in '{}'", name));
    }
    if (label.size() > kMaxLabel) throw ValueError(fmt::format("label too long in '{}'", name));
    labels.push_back(label);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

// Builds the message in `out`. offsets_ maps each name suffix already written to its position,
// which is valid only because `out` starts at the message's first byte.
class Writer {
 public:
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // With compression: a suffix written before becomes a pointer.
  void name(const std::string& n) {
    const auto labels = labels_of(n);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // Suffixes are compared in lower case, but labels go out in the case given. With
      // "a.example.com." at byte 12, "example.com." is noted at 14, so "b.example.com." becomes
      // the label b followed by the pointer C0 0E.
      std::string suffix;
      for (std::size_t k = i; k < labels.size(); ++k) suffix += lower_name(labels[k]) + ".";
      auto it = offsets_.find(suffix);
      if (it != offsets_.end()) {
        // A pointer ends the name, so no zero byte follows.
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      // A pointer holds 14 bits, so later positions cannot be referred to and are not noted. It is
      // noted before the label is written, so that it points to the length byte.
      if (out.size() < 0x4000) offsets_.emplace(suffix, out.size());
      out.push_back(static_cast<std::uint8_t>(labels[i].size()));
      out.insert(out.end(), labels[i].begin(), labels[i].end());
    }
    out.push_back(0);
  }
  // The owner name may be compressed, but the data is copied as it is and its names are not added
  // to offsets_.
  void record(const DnsRecord& r) {
    name(r.name);
    u16(r.type);
    u16(r.cls);
    u32(r.ttl);
    if (r.rdata.size() > 0xFFFF) throw ValueError("DNS record data too long");
    u16(static_cast<std::uint16_t>(r.rdata.size()));
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  }
  std::vector<std::uint8_t> out;

 private:
  std::map<std::string, std::size_t> offsets_;
};

// Writes a name without pointers, because record data is built before its place in the message is
// known.
void plain_name(std::vector<std::uint8_t>& out, const std::string& name) {
  for (const auto& label : labels_of(name)) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

std::string lower_name(std::string name) {
  // The parameter is unsigned char because tolower() is undefined for negative values other than
  // EOF.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// Accepts a message only if all of it parses: counts that cannot fit, a second OPT among the
// additional records or leftover bytes each throw ValueError.
DnsMessage parse_dns_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) throw ValueError("DNS message shorter than its header");
  Reader r(bytes);
  DnsMessage m;
  m.id = r.u16();
  m.flags = r.u16();
  // The four counts are read from left to right, in wire order. They are checked against the
  // remaining bytes before any record is read.
  const std::uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  // Every question takes at least 5 bytes and every record 11.
  if (qd * std::size_t{5} + (std::size_t{an} + ns + ar) * 11 > r.left()) throw ValueError("DNS counts exceed the message");
  for (std::uint16_t i = 0; i < qd; ++i) {
    DnsQuestion q;
    q.name = r.name();
    q.type = r.u16();
    q.cls = r.u16();
    m.questions.push_back(std::move(q));
  }
  // `edns` is passed for the additional section only; an OPT record in another section is kept as
  // an ordinary one.
  auto records = [&r](std::uint16_t n, std::vector<DnsRecord>& into, DnsMessage* edns) {
    for (std::uint16_t i = 0; i < n; ++i) {
      DnsRecord rec;
      rec.name = r.name();
      rec.type = r.u16();
      rec.cls = r.u16();
      rec.ttl = r.u32();
      const std::uint16_t len = r.u16();
      rec.rdata = r.bytes(len);
      if (edns && rec.type == dns::OPT) {
        if (edns->edns_udp_size) throw ValueError("two OPT records");
        // OPT carries the sender's UDP size in the class field. Its TTL and data are not kept.
        edns->edns_udp_size = rec.cls;
        continue;
      }
      into.push_back(std::move(rec));
    }
  };
  records(an, m.answers, nullptr);
  records(ns, m.authority, nullptr);
  records(ar, m.additional, &m);
  if (r.left() != 0) throw ValueError("bytes after the DNS message");
  return m;
}

// Writes the sections in the order of their counts; one Writer serves them all, so any name can
// point back to an earlier one.
std::vector<std::uint8_t> encode_dns_message(const DnsMessage& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authority.size()));
  // The OPT record is not in `additional`, so it is added to the count here and written last.
  w.u16(static_cast<std::uint16_t>(m.additional.size() + (m.edns_udp_size ? 1 : 0)));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(q.cls);
  }
  for (const auto& r : m.answers) w.record(r);
  for (const auto& r : m.authority) w.record(r);
  for (const auto& r : m.additional) w.record(r);
  if (m.edns_udp_size) w.record(DnsRecord{".", dns::OPT, *m.edns_udp_size, 0, {}});
  return std::move(w.out);
}

std::vector<std::uint8_t> name_rdata(const std::string& name) {
  std::vector<std::uint8_t> out;
  plain_name(out, name);
  return out;
}

// The preference comes first, high byte first: 10 gives 00 0A, then the exchange name.
std::vector<std::uint8_t> mx_rdata(std::uint16_t preference, const std::string& exchange) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(preference >> 8), static_cast<std::uint8_t>(preference)};
  plain_name(out, exchange);
  return out;
}

std::vector<std::uint8_t> soa_rdata(const std::string& mname, const std::string& rname, std::uint32_t serial,
                                    std::uint32_t refresh, std::uint32_t retry, std::uint32_t expire,
                                    std::uint32_t minimum) {
  std::vector<std::uint8_t> out;
  plain_name(out, mname);
  plain_name(out, rname);
  // Five 32-bit fields in the fixed SOA order, after the two names.
  for (std::uint32_t v : {serial, refresh, retry, expire, minimum}) put32(out, v);
  return out;
}

// The reader sees only the record data and the name starts at 0, so any compression pointer
// throws: no offset lies before 0. Bytes after the name are ignored.
std::string name_from_rdata(std::span<const std::uint8_t> rdata) {
  Reader r(rdata);
  return r.name();
}

// Type and length must agree: 4 bytes for A, 16 for AAAA. Anything else throws.
std::string address_from_rdata(const DnsRecord& record) {
  if (record.type == dns::A && record.rdata.size() == 4) {
    return fmt::format("{}.{}.{}.{}", record.rdata[0], record.rdata[1], record.rdata[2], record.rdata[3]);
  }
  if (record.type == dns::AAAA && record.rdata.size() == 16) {
    std::string text;
    // Joins byte pairs into eight hex groups without leading zeros, such as 2001:db8:0:0:0:0:0:1;
    // IPAddress then gives the final text.
    for (int i = 0; i < 16; i += 2) {
      text += fmt::format("{}{:x}", i ? ":" : "", record.rdata[i] << 8 | record.rdata[i + 1]);
    }
    return IPAddress::create(text).to_string();
  }
  throw ValueError("not address data");
}

}  // namespace morv::seeder
