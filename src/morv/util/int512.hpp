#pragma once
// int512: a signed integer of magnitude below 2^512, encoded in 65 bytes
// big-endian two's complement. The range is symmetric, -(2^512 - 1) ..
// 2^512 - 1, so the 65-byte field never holds its extreme values; building a
// value outside it throws ValueError "Value {v} does not fit into int512".
//
// Held as sign and magnitude so that this header needs no GMP; conversions to
// and from text go through GMP in the .cpp. Immutable; thread-safe to share.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "morv/util/byte_io.hpp"
#include "morv/util/ints.hpp"

namespace morv {

class int512 {
 public:
  static constexpr std::size_t SIZE = 65;
  static constexpr unsigned BITS = 512;
  static constexpr bool SIGNED = true;
  static constexpr std::string_view NAME = "int512";
  using Magnitude = std::array<std::uint8_t, 64>;  // big-endian

  int512() = default;
  template <detail::PlainInteger T>
  int512(T v) : int512(detail::widen(v)) {}  // NOLINT: implicit by design
  template <class R>
  int512(FixedInt<R> v) : int512(v.wide()) {}  // NOLINT: implicit by design
  explicit int512(detail::Wide w);
  // Sign and big-endian magnitude; a zero magnitude is never negative.
  int512(bool negative, const Magnitude& magnitude);

  // Decimal text with an optional sign; throws ValueError.
  static int512 from_text(std::string_view text);
  // Exactly 65 bytes of two's complement; throws ValueError on another size
  // or on a value outside the range.
  static int512 from_bytes(ByteSpan b);
  static int512 parse(ByteReader& in) { return from_bytes(in.read_up_to(SIZE)); }

  std::array<std::uint8_t, SIZE> to_bytes() const;
  void stream(ByteWriter& out) const { out.write(to_bytes()); }
  std::string to_string() const;

  bool negative() const { return negative_; }
  const Magnitude& magnitude() const { return magnitude_; }

  friend bool operator==(const int512&, const int512&) = default;
  friend std::strong_ordering operator<=>(const int512& a, const int512& b);

 private:
  bool negative_ = false;
  Magnitude magnitude_{};
};

std::ostream& operator<<(std::ostream& os, const int512& v);

}  // namespace morv

template <>
struct std::hash<morv::int512> {
  std::size_t operator()(const morv::int512& v) const noexcept;
};

template <>
struct fmt::formatter<morv::int512> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const morv::int512& v, Context& ctx) const {
    const std::string text = v.to_string();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
