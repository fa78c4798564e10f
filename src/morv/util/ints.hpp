#pragma once
// Fixed-width integers: uint8, uint16, uint32, uint64, uint128, int8, int16,
// int32, int64 (int512 lives in int512.hpp).
//
// A FixedInt holds a value that is always inside its type's range: every way
// of building one (from an integer of any width, from decimal text, from
// bytes) checks the range and throws ValueError "Value {v} does not fit into
// {type}". The binary form is exactly SIZE bytes, big-endian, two's complement
// for signed types. Values compare and order as the integers they hold, across
// widths and against plain integers.
//
// There are deliberately no arithmetic operators: amounts that came from
// outside must not wrap silently. Use value() for plain arithmetic on values
// known to be small, and checked_add / checked_sub / checked_mul, which compute
// exactly and range-check the result into the wanted type.
//
// Immutable values; safe to share between threads.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "morv/util/byte_io.hpp"

namespace morv {

using u128 = unsigned __int128;
using i128 = __int128;

namespace detail {

template <class T>
concept PlainInteger = (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                       std::is_same_v<T, u128> || std::is_same_v<T, i128>;

template <class T>
constexpr bool plain_is_signed() {
  return T(-1) < T(0);
}

// An integer of up to 129 bits as sign and magnitude: the common ground on
// which values of every width are compared, added and multiplied.
struct Wide {
  bool negative = false;  // never set for a zero magnitude
  u128 magnitude = 0;
};

template <PlainInteger T>
constexpr Wide widen(T v) {
  if constexpr (plain_is_signed<T>()) {
    if (v < 0) return Wide{true, static_cast<u128>(-(static_cast<i128>(v) + 1)) + 1};
  }
  return Wide{false, static_cast<u128>(v)};
}

constexpr std::strong_ordering compare(Wide a, Wide b) {
  if (a.negative != b.negative) return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.magnitude == b.magnitude) return std::strong_ordering::equal;
  bool mag_less = a.magnitude < b.magnitude;
  return (mag_less != a.negative) ? std::strong_ordering::less : std::strong_ordering::greater;
}

// Whether every value of From is a value of To.
template <class From, class To>
constexpr bool always_fits() {
  if constexpr (plain_is_signed<From>()) {
    return plain_is_signed<To>() && sizeof(To) >= sizeof(From);
  } else {
    return plain_is_signed<To>() ? sizeof(To) > sizeof(From) : sizeof(To) >= sizeof(From);
  }
}

std::string to_decimal(Wide v);
// Exact sum, difference and product; false when the magnitude reaches 2^128.
bool wide_add(Wide a, Wide b, Wide& out);
bool wide_mul(Wide a, Wide b, Wide& out);
[[noreturn]] void throw_does_not_fit(std::string_view value_text, std::string_view type);
[[noreturn]] void throw_arithmetic_does_not_fit(char op, Wide a, Wide b, std::string_view type);
[[noreturn]] void throw_wrong_size(std::string_view type, std::size_t want, std::size_t got);
// Parses optional sign and decimal digits; false on anything else. Values of
// 2^128 and more set `huge` and leave `out` unspecified.
bool parse_decimal(std::string_view text, Wide& out, bool& huge);
[[noreturn]] void throw_bad_decimal(std::string_view text, std::string_view type);

}  // namespace detail

template <class Rep>
class FixedInt {
  static_assert(detail::PlainInteger<Rep>);

 public:
  using rep_type = Rep;
  static constexpr std::size_t SIZE = sizeof(Rep);
  static constexpr unsigned BITS = SIZE * 8;
  static constexpr bool SIGNED = detail::plain_is_signed<Rep>();
  // The range is MINIMUM <= v <= MAXIMUM (MAXIMUM_EXCLUSIVE is MAXIMUM + 1,
  // which the type itself cannot hold).
  static constexpr Rep MINIMUM = SIGNED ? static_cast<Rep>(Rep(1) << (BITS - 1)) : Rep(0);
  static constexpr Rep MAXIMUM = static_cast<Rep>(~MINIMUM);
  static constexpr std::string_view NAME = [] {
    constexpr std::string_view names[2][5] = {{"uint8", "uint16", "uint32", "uint64", "uint128"},
                                              {"int8", "int16", "int32", "int64", "int128"}};
    std::size_t i = SIZE == 1 ? 0 : SIZE == 2 ? 1 : SIZE == 4 ? 2 : SIZE == 8 ? 3 : 4;
    return names[SIGNED][i];
  }();

  constexpr FixedInt() = default;

  // From a plain integer of any width; throws ValueError when out of range.
  template <detail::PlainInteger T>
  constexpr FixedInt(T v) : value_(checked(detail::widen(v))) {}  // NOLINT: implicit by design

  // From another width: implicit where every value fits (uint32 to uint64,
  // uint32 to int64), explicit and range-checked otherwise.
  template <class R2>
    requires(!std::is_same_v<R2, Rep>)
  explicit(!detail::always_fits<R2, Rep>()) constexpr FixedInt(FixedInt<R2> v)
      : value_(checked(detail::widen(v.value()))) {}

  // From decimal text with an optional sign, as JSON and command lines carry
  // it. Fractions and anything else than digits throw ValueError.
  static FixedInt from_text(std::string_view text) {
    detail::Wide w;
    bool huge = false;
    if (!detail::parse_decimal(text, w, huge)) detail::throw_bad_decimal(text, NAME);
    if (huge) detail::throw_does_not_fit(text, NAME);
    return from_wide(w);
  }

  // Exactly SIZE bytes, big-endian.
  static FixedInt from_bytes(ByteSpan b) {
    if (b.size() != SIZE) detail::throw_wrong_size(NAME, SIZE, b.size());
    Unsigned u = 0;
    for (std::uint8_t byte : b) u = static_cast<Unsigned>(static_cast<Unsigned>(u << 8) | byte);
    FixedInt out;
    out.value_ = static_cast<Rep>(u);
    return out;
  }
  static FixedInt parse(ByteReader& in) { return from_bytes(in.read_up_to(SIZE)); }

  static FixedInt from_wide(detail::Wide w) {
    FixedInt out;
    out.value_ = checked(w);
    return out;
  }

  constexpr Rep value() const { return value_; }
  constexpr explicit operator Rep() const { return value_; }
  constexpr detail::Wide wide() const { return detail::widen(value_); }

  std::array<std::uint8_t, SIZE> to_bytes() const {
    std::array<std::uint8_t, SIZE> out{};
    auto u = static_cast<Unsigned>(value_);
    for (std::size_t i = SIZE; i-- > 0;) {
      out[i] = static_cast<std::uint8_t>(u);
      if constexpr (SIZE > 1) u = static_cast<Unsigned>(u >> 8);
    }
    return out;
  }
  void stream(ByteWriter& out) const { out.write(to_bytes()); }

  std::string to_string() const { return detail::to_decimal(wide()); }

  template <class R2>
  friend constexpr bool operator==(FixedInt a, FixedInt<R2> b) {
    return detail::compare(a.wide(), b.wide()) == 0;
  }
  template <class R2>
  friend constexpr std::strong_ordering operator<=>(FixedInt a, FixedInt<R2> b) {
    return detail::compare(a.wide(), b.wide());
  }
  template <detail::PlainInteger T>
  friend constexpr bool operator==(FixedInt a, T b) {
    return detail::compare(a.wide(), detail::widen(b)) == 0;
  }
  template <detail::PlainInteger T>
  friend constexpr std::strong_ordering operator<=>(FixedInt a, T b) {
    return detail::compare(a.wide(), detail::widen(b));
  }

 private:
  using Unsigned = std::conditional_t<sizeof(Rep) == 16, u128,
                                      std::make_unsigned_t<std::conditional_t<sizeof(Rep) == 16, int, Rep>>>;

  static constexpr Rep checked(detail::Wide w) {
    if (detail::compare(w, detail::widen(MINIMUM)) < 0 || detail::compare(w, detail::widen(MAXIMUM)) > 0) {
      detail::throw_does_not_fit(detail::to_decimal(w), NAME);
    }
    return w.negative ? static_cast<Rep>(-static_cast<i128>(w.magnitude - 1) - 1) : static_cast<Rep>(w.magnitude);
  }

  Rep value_ = 0;
};

// Writes the decimal number (also what test failures print).
template <class Rep>
std::ostream& operator<<(std::ostream& os, const FixedInt<Rep>& v);

using uint8 = FixedInt<std::uint8_t>;
using uint16 = FixedInt<std::uint16_t>;
using uint32 = FixedInt<std::uint32_t>;
using uint64 = FixedInt<std::uint64_t>;
using uint128 = FixedInt<u128>;
using int8 = FixedInt<std::int8_t>;
using int16 = FixedInt<std::int16_t>;
using int32 = FixedInt<std::int32_t>;
using int64 = FixedInt<std::int64_t>;

namespace detail {
template <class T>
struct IsFixedInt : std::false_type {};
template <class R>
struct IsFixedInt<FixedInt<R>> : std::true_type {};

template <class T>
constexpr Wide widen_any(T v) {
  if constexpr (IsFixedInt<T>::value) {
    return v.wide();
  } else {
    static_assert(PlainInteger<T>, "checked arithmetic takes integers");
    return widen(v);
  }
}
}  // namespace detail

// Exact a + b, a - b and a * b of integers of any width, range-checked into
// R: throws ValueError "Value {v} does not fit into {R}" instead of wrapping.
template <class R, class A, class B>
R checked_add(A a, B b) {
  detail::Wide out;
  if (!detail::wide_add(detail::widen_any(a), detail::widen_any(b), out)) {
    detail::throw_arithmetic_does_not_fit('+', detail::widen_any(a), detail::widen_any(b), R::NAME);
  }
  return R::from_wide(out);
}

template <class R, class A, class B>
R checked_sub(A a, B b) {
  detail::Wide nb = detail::widen_any(b);
  if (nb.magnitude != 0) nb.negative = !nb.negative;
  detail::Wide out;
  if (!detail::wide_add(detail::widen_any(a), nb, out)) {
    detail::throw_arithmetic_does_not_fit('-', detail::widen_any(a), detail::widen_any(b), R::NAME);
  }
  return R::from_wide(out);
}

template <class R, class A, class B>
R checked_mul(A a, B b) {
  detail::Wide out;
  if (!detail::wide_mul(detail::widen_any(a), detail::widen_any(b), out)) {
    detail::throw_arithmetic_does_not_fit('*', detail::widen_any(a), detail::widen_any(b), R::NAME);
  }
  return R::from_wide(out);
}

}  // namespace morv

template <class Rep>
struct std::hash<morv::FixedInt<Rep>> {
  std::size_t operator()(morv::FixedInt<Rep> v) const noexcept {
    auto w = v.wide();
    auto lo = static_cast<std::uint64_t>(w.magnitude);
    auto hi = static_cast<std::uint64_t>(w.magnitude >> 64);
    return std::hash<std::uint64_t>{}(lo ^ (hi * 0x9e3779b97f4a7c15ULL) ^ (w.negative ? ~0ULL : 0ULL));
  }
};

// fmt::format("{}", v) writes the decimal number (no format specifier).
template <class Rep>
struct fmt::formatter<morv::FixedInt<Rep>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const morv::FixedInt<Rep>& v, Context& ctx) const {
    const std::string text = v.to_string();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
