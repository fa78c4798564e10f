#pragma once
// Fixed-length byte strings: bytes4, bytes8, bytes32, bytes48, bytes96,
// bytes100, bytes480. A SizedBytes<N> always holds exactly N bytes; building
// one from another length or from bad hex throws ValueError. They order as
// their bytes (lexicographic, unsigned) and hash, so they serve as map keys.
// The binary form is the N bytes raw; the text form is lowercase hex; the JSON
// form is "0x" followed by lowercase hex.
//
// Also std_hash: SHA-256 of a value's binary form, as a bytes32.
//
// Immutable values; safe to share between threads.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "morv/util/byte_io.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/sha256.hpp"

namespace morv {

template <std::size_t N>
class SizedBytes {
 public:
  static constexpr std::size_t SIZE = N;
  static constexpr std::string_view NAME = [] {
    switch (N) {
      case 4: return std::string_view("bytes4");
      case 8: return std::string_view("bytes8");
      case 32: return std::string_view("bytes32");
      case 48: return std::string_view("bytes48");
      case 96: return std::string_view("bytes96");
      case 100: return std::string_view("bytes100");
      case 480: return std::string_view("bytes480");
      default: return std::string_view("SizedBytes");
    }
  }();

  // All zero bytes.
  constexpr SizedBytes() = default;
  constexpr explicit SizedBytes(const std::array<std::uint8_t, N>& b) : bytes_(b) {}
  // Exactly N bytes, else ValueError "bad {type} initializer {value}".
  explicit SizedBytes(ByteSpan b) {
    if (b.size() != N) throw ValueError("bad " + std::string(NAME) + " initializer 0x" + to_hex(b));
    std::copy(b.begin(), b.end(), bytes_.begin());
  }

  static SizedBytes from_bytes(ByteSpan b) { return SizedBytes(b); }
  static SizedBytes parse(ByteReader& in) { return SizedBytes(in.read_up_to(N)); }
  // Hex text with an optional "0x"/"0X" prefix that decodes to exactly N bytes.
  static SizedBytes from_hexstr(std::string_view text) {
    auto b = try_from_hex(text);
    if (!b) throw ValueError("non-hexadecimal text for " + std::string(NAME) + ": '" + std::string(text) + "'");
    return SizedBytes(*b);
  }

  void stream(ByteWriter& out) const { out.write(bytes_); }

  const std::array<std::uint8_t, N>& array() const { return bytes_; }
  ByteSpan span() const { return bytes_; }
  operator ByteSpan() const { return bytes_; }  // NOLINT: a view of the bytes
  Bytes to_bytes() const { return Bytes(bytes_.begin(), bytes_.end()); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // Lowercase hex without prefix.
  std::string to_string() const { return to_hex(bytes_); }
  // "<bytes32: 00ff...>"
  std::string debug_string() const { return "<" + std::string(NAME) + ": " + to_string() + ">"; }

  friend bool operator==(const SizedBytes&, const SizedBytes&) = default;
  friend auto operator<=>(const SizedBytes&, const SizedBytes&) = default;

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// Writes lowercase hex (also what test failures print).
template <std::size_t N>
std::ostream& operator<<(std::ostream& os, const SizedBytes<N>& b);

using bytes4 = SizedBytes<4>;
using bytes8 = SizedBytes<8>;
using bytes32 = SizedBytes<32>;
using bytes48 = SizedBytes<48>;
using bytes96 = SizedBytes<96>;
using bytes100 = SizedBytes<100>;
using bytes480 = SizedBytes<480>;

// SHA-256 of raw bytes.
inline bytes32 std_hash(ByteSpan raw) { return bytes32(sha256(raw)); }

// SHA-256 of a value's binary form (integers, sized bytes, records).
template <class T>
  requires requires(const T& v, ByteWriter& w) { v.stream(w); }
bytes32 std_hash(const T& value) {
  ByteWriter w;
  value.stream(w);
  return std_hash(ByteSpan(w.bytes()));
}

}  // namespace morv

template <std::size_t N>
struct std::hash<morv::SizedBytes<N>> {
  std::size_t operator()(const morv::SizedBytes<N>& b) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), N));
  }
};

// fmt::format("{}", b) writes lowercase hex without prefix (no format specifier).
template <std::size_t N>
struct fmt::formatter<morv::SizedBytes<N>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const morv::SizedBytes<N>& b, Context& ctx) const {
    const std::string text = b.to_string();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
