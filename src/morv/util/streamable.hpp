#pragma once
// Streamable records: immutable value types whose one field list gives their
// binary form, their parsing, their JSON form in both directions, their record
// hash, equality and std::hash. The byte-level grammar is in
// docs/architecture.md ("Records").
//
// Declaring a record:
//
//   struct Coin {
//     bytes32 parent_coin_info;
//     bytes32 puzzle_hash;
//     uint64 amount;
//     MORV_STREAMABLE(Coin, parent_coin_info, puzzle_hash, amount)
//   };
//
// The list gives the encoding order and must follow the declaration order.
// Field types: FixedInt (uint8..uint128, int8..int64), int512, SizedBytes,
// bool, std::string (text), Bytes (variable bytes), std::optional<T>,
// std::vector<T> (list), std::tuple<T...>, other records, and any type with a
// Codec specialisation (see below). Fields that may be absent from JSON input
// are named in MORV_FIELD_DEFAULTS(...) inside the record; they keep the
// value of the default member initializer.
//
// Each record gets the members stream, parse, to_bytes, from_bytes (leftover
// bytes fail), get_hash (SHA-256 of the encoding), to_json_dict,
// from_json_dict, to_string, operator== and a std::hash specialisation.
// MORV_STREAMABLE_NO_JSON_MEMBERS leaves out to_json_dict and from_json_dict
// for a record that writes its own top-level JSON form; nested in another
// record it is still written field by field.
//
// Plugging in a type (curve points, programs, opcodes, enumerations):
// specialise morv::Codec<T> with
//   static constexpr std::size_t min_size;          // least bytes of its encoding
//   static std::string name();                      // for error messages
//   static void stream(const T&, ByteWriter&);
//   static T parse(ByteReader&);                    // throw ValueError on bad bytes
//   static Json to_json(const T&);
//   static T from_json(const Json&);                // throw ValueError on bad JSON
// FixedBytesCodec below does all of it for a type stored as N raw bytes, and
// EnumCodec for an enumeration stored as an integer and named in JSON.
//
// Decoding is bounded: lengths and counts are checked against the bytes that
// remain before anything is allocated, a list's items are charged against
// the reader's memory budget (byte_io.hpp) before they are reserved, and
// recursion follows the static type, never the input. A plug-in codec that
// allocates beyond its input's bytes charges it with in.charge(n). Every
// failure throws ValueError or one of its StreamableError kinds.
//
// Values are immutable once built; share const records freely between threads.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "morv/util/byte_io.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/util/int512.hpp"
#include "morv/util/ints.hpp"
#include "morv/util/json.hpp"
#include "morv/util/sized_bytes.hpp"

namespace morv {

// Specialised per field type; a type without a specialisation cannot be a
// field, which the compiler reports where the record is declared.
template <class T>
struct Codec {
  static_assert(sizeof(T) == 0, "can't stream this type: make it a record or specialise morv::Codec<T>");
};

namespace detail {

template <class R, class F>
struct Field {
  std::string_view name;
  F R::*member;
};

template <class R, class F>
constexpr Field<R, F> field(std::string_view name, F R::*member) {
  return {name, member};
}

template <class T>
concept Record = requires {
  { T::morv_record_name() } -> std::convertible_to<std::string_view>;
  T::streamable_fields();
};

template <class T>
concept HasDefaults = requires { T::morv_defaulted_fields; };

// The 4-byte length before variable-size data, refused when it exceeds the
// bytes that remain.
std::size_t read_length(ByteReader& in, std::string_view what);
// The 4-byte count before a list, refused when that many items of at least
// min_item_size bytes cannot fit in the bytes that remain.
std::size_t read_count(ByteReader& in, std::size_t min_item_size);
void write_length(ByteWriter& out, std::size_t n, std::string_view what);
Bytes bytes_from_json(const Json& j, std::string_view type);
std::string text_from_bytes(ByteSpan b);
void check_utf8(std::string_view s);
[[noreturn]] void throw_bad_flag(std::string_view what);
[[noreturn]] void throw_leftover(std::size_t n, std::string_view type);
[[noreturn]] void throw_missing(const std::vector<std::string_view>& names, std::string_view type);
[[noreturn]] void throw_conversion(const Json& value, std::string_view type, const std::exception& e);

}  // namespace detail

// A record type: declared with MORV_STREAMABLE.
template <class T>
concept Streamable = detail::Record<T>;

// ---- Leaf types ----

template <class R>
struct Codec<FixedInt<R>> {
  using T = FixedInt<R>;
  static constexpr std::size_t min_size = T::SIZE;
  static std::string name() { return std::string(T::NAME); }
  static void stream(const T& v, ByteWriter& out) { v.stream(out); }
  static T parse(ByteReader& in) { return T::parse(in); }
  static Json to_json(const T& v) { return Json(v); }
  static T from_json(const Json& j) { return j.as_int<T>(); }
};

template <>
struct Codec<int512> {
  static constexpr std::size_t min_size = int512::SIZE;
  static std::string name() { return "int512"; }
  static void stream(const int512& v, ByteWriter& out) { v.stream(out); }
  static int512 parse(ByteReader& in) { return int512::parse(in); }
  static Json to_json(const int512& v) { return Json(v); }
  static int512 from_json(const Json& j) { return j.as_int<int512>(); }
};

template <std::size_t N>
struct Codec<SizedBytes<N>> {
  using T = SizedBytes<N>;
  static constexpr std::size_t min_size = N;
  static std::string name() { return std::string(T::NAME); }
  static void stream(const T& v, ByteWriter& out) { v.stream(out); }
  static T parse(ByteReader& in) { return T::parse(in); }
  static Json to_json(const T& v) { return Json("0x" + v.to_string()); }
  static T from_json(const Json& j) { return T(detail::bytes_from_json(j, T::NAME)); }
};

// A type whose binary form is exactly N raw bytes. T provides to_bytes()
// (N bytes); Decode builds a T from exactly N bytes (the unchecked decoder
// where the type has one). JSON form: "0x" and lowercase hex.
template <class T, std::size_t N, T (*Decode)(ByteSpan)>
struct FixedBytesCodec {
  static constexpr std::size_t min_size = N;
  static void stream(const T& v, ByteWriter& out) {
    const auto b = v.to_bytes();
    out.write(ByteSpan(b));
  }
  static T parse(ByteReader& in) { return Decode(in.read(N)); }
  static Json to_json(const T& v) {
    const auto b = v.to_bytes();
    return Json("0x" + to_hex(ByteSpan(b)));
  }
  static T from_json(const Json& j) { return Decode(detail::bytes_from_json(j, Codec<T>::name())); }
};

// An enumeration stored as its value in the integer type Rep (a FixedInt)
// and written in JSON by member name. Names is a constexpr array of
// std::pair<E, std::string_view> listing every member. Parsing refuses values
// that name no member; JSON input takes a member name or a member's value.
template <class E, class Rep, const auto& Names>
struct EnumCodec {
  static constexpr std::size_t min_size = Rep::SIZE;
  static void stream(E v, ByteWriter& out) { Rep(static_cast<std::underlying_type_t<E>>(v)).stream(out); }
  static E parse(ByteReader& in) { return from_value(Rep::parse(in)); }
  static Json to_json(E v) {
    for (const auto& [member, name] : Names) {
      if (member == v) return Json(name);
    }
    throw ValueError("no name for value " + Rep(static_cast<std::underlying_type_t<E>>(v)).to_string() + " of " +
                     Codec<E>::name());
  }
  static E from_json(const Json& j) {
    if (j.is_string()) {
      for (const auto& [member, name] : Names) {
        if (name == j.as_string()) return member;
      }
      throw ValueError("'" + j.as_string() + "' is not a member of " + Codec<E>::name());
    }
    return from_value(j.as_int<Rep>());
  }

 private:
  static E from_value(Rep r) {
    for (const auto& [member, name] : Names) {
      if (r == static_cast<std::underlying_type_t<E>>(member)) return member;
    }
    throw ValueError(r.to_string() + " is not a valid " + Codec<E>::name());
  }
};

template <>
struct Codec<bool> {
  static constexpr std::size_t min_size = 1;
  static std::string name() { return "bool"; }
  static void stream(bool v, ByteWriter& out) { out.write_byte(v ? 1 : 0); }
  static bool parse(ByteReader& in) {
    std::uint8_t b = in.read_byte();
    if (b > 1) detail::throw_bad_flag("Bool byte must be 0 or 1");
    return b == 1;
  }
  static Json to_json(bool v) { return Json(v); }
  static bool from_json(const Json& j) { return j.as_bool(); }
};

// Variable-length bytes: 4-byte length, then the bytes.
template <>
struct Codec<Bytes> {
  static constexpr std::size_t min_size = 4;
  static std::string name() { return "bytes"; }
  static void stream(const Bytes& v, ByteWriter& out) {
    detail::write_length(out, v.size(), "bytes");
    out.write(v);
  }
  static Bytes parse(ByteReader& in) {
    ByteSpan b = in.read(detail::read_length(in, "bytes"));
    return Bytes(b.begin(), b.end());
  }
  static Json to_json(const Bytes& v) { return Json("0x" + to_hex(v)); }
  static Bytes from_json(const Json& j) { return detail::bytes_from_json(j, "bytes"); }
};

// Text: 4-byte length, then UTF-8 (checked when parsed).
template <>
struct Codec<std::string> {
  static constexpr std::size_t min_size = 4;
  static std::string name() { return "str"; }
  // Text that is not UTF-8 is refused here rather than written: nobody
  // could read the bytes back.
  static void stream(const std::string& v, ByteWriter& out) {
    detail::check_utf8(v);
    detail::write_length(out, v.size(), "str");
    out.write(ByteSpan(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
  }
  static std::string parse(ByteReader& in) { return detail::text_from_bytes(in.read(detail::read_length(in, "str"))); }
  static Json to_json(const std::string& v) { return Json(v); }
  static std::string from_json(const Json& j) { return j.as_string(); }
};

// ---- Composite types ----

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t min_size = 1;
  static std::string name() { return "optional[" + Codec<T>::name() + "]"; }
  static void stream(const std::optional<T>& v, ByteWriter& out) {
    out.write_byte(v ? 1 : 0);
    if (v) Codec<T>::stream(*v, out);
  }
  static std::optional<T> parse(ByteReader& in) {
    std::uint8_t b = in.read_byte();
    if (b > 1) detail::throw_bad_flag("Optional must be 0 or 1");
    if (b == 0) return std::nullopt;
    return Codec<T>::parse(in);
  }
  static Json to_json(const std::optional<T>& v) { return v ? Codec<T>::to_json(*v) : Json(nullptr); }
  static std::optional<T> from_json(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return Codec<T>::from_json(j);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // A count is bounded by the bytes that remain only if every item takes some.
  static_assert(Codec<T>::min_size > 0, "a list of items that encode to no bytes cannot be parsed safely");
  static constexpr std::size_t min_size = 4;
  static std::string name() { return "list[" + Codec<T>::name() + "]"; }
  static void stream(const std::vector<T>& v, ByteWriter& out) {
    detail::write_length(out, v.size(), "list");
    for (const T& item : v) Codec<T>::stream(item, out);
  }
  static std::vector<T> parse(ByteReader& in) {
    std::size_t n = detail::read_count(in, Codec<T>::min_size);
    // The items' memory is charged before it is reserved: n is bounded by
    // the bytes left, but an item may take far more memory than bytes.
    in.charge(n * sizeof(T));
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(Codec<T>::parse(in));
    return out;
  }
  static Json to_json(const std::vector<T>& v) {
    JsonArray a;
    a.reserve(v.size());
    for (const T& item : v) a.push_back(Codec<T>::to_json(item));
    return Json(std::move(a));
  }
  static std::vector<T> from_json(const Json& j) {
    if (!j.is_array()) throw InvalidTypeError("array", std::string(j.kind_name()));
    std::vector<T> out;
    out.reserve(j.as_array().size());
    for (const Json& item : j.as_array()) out.push_back(Codec<T>::from_json(item));
    return out;
  }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  using T = std::tuple<Ts...>;
  static constexpr std::size_t min_size = (std::size_t{0} + ... + Codec<Ts>::min_size);
  static std::string name() {
    std::string out = "tuple[";
    std::size_t k = 0;
    ((out += (k++ ? ", " : "") + Codec<Ts>::name()), ...);
    return out + "]";
  }
  static void stream(const T& v, ByteWriter& out) {
    std::apply([&](const Ts&... items) { (Codec<Ts>::stream(items, out), ...); }, v);
  }
  static T parse(ByteReader& in) {
    // Braced initialisation evaluates the members in order.
    return T{Codec<Ts>::parse(in)...};
  }
  static Json to_json(const T& v) {
    JsonArray a;
    std::apply([&](const Ts&... items) { (a.push_back(Codec<Ts>::to_json(items)), ...); }, v);
    return Json(std::move(a));
  }
  static T from_json(const Json& j) {
    if (!j.is_array()) throw InvalidTypeError("array", std::string(j.kind_name()));
    const JsonArray& a = j.as_array();
    if (a.size() != sizeof...(Ts)) throw InvalidSizeError(sizeof...(Ts), a.size());
    return from_json_at(a, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static T from_json_at(const JsonArray& a, std::index_sequence<I...>) {
    return T{Codec<Ts>::from_json(a[I])...};
  }
};

// ---- Records ----

// The members are defined below the class, not inline in it, so that
// MORV_STREAMABLE_EXTERN can keep every file that uses a record from
// compiling its codec again: the codec is then compiled once, where
// MORV_STREAMABLE_INSTANTIATE names it.
template <detail::Record T>
struct Codec<T> {
  static constexpr std::size_t min_size = std::apply(
      [](auto... f) { return (std::size_t{0} + ... + Codec<std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>>::min_size); },
      T::streamable_fields());
  static std::string name() { return std::string(T::morv_record_name()); }

  static void stream(const T& v, ByteWriter& out);
  static T parse(ByteReader& in);
  // Field by field, in declaration order; a nested record is always written
  // this way, whatever top-level form it has.
  static Json to_json(const T& v);
  // Unknown keys are ignored; absent fields keep their defaults when the
  // record names them in MORV_FIELD_DEFAULTS, else fail together.
  static T from_json(const Json& j);

 private:
  template <class F>
  static void stream_field(const F& v, ByteWriter& out) {
    Codec<F>::stream(v, out);
  }
  template <class FieldT>
  static auto parse_field(ByteReader& in) {
    using F = std::remove_cvref_t<decltype(std::declval<T>().*(std::declval<FieldT>().member))>;
    return Codec<F>::parse(in);
  }
  template <class F>
  static Json field_to_json(const F& v) {
    return Codec<F>::to_json(v);
  }
  static bool has_default(std::string_view name) {
    if constexpr (detail::HasDefaults<T>) {
      for (std::string_view d : T::morv_defaulted_fields) {
        if (d == name) return true;
      }
    }
    return false;
  }
};

template <detail::Record T>
void Codec<T>::stream(const T& v, ByteWriter& out) {
  std::apply([&](auto... f) { (stream_field(v.*(f.member), out), ...); }, T::streamable_fields());
}

template <detail::Record T>
T Codec<T>::parse(ByteReader& in) {
  T out{};
  std::apply([&](auto... f) { ((out.*(f.member) = parse_field<decltype(f)>(in)), ...); }, T::streamable_fields());
  return out;
}

template <detail::Record T>
Json Codec<T>::to_json(const T& v) {
  JsonObject o;
  std::apply([&](auto... f) { (o.append(std::string(f.name), field_to_json(v.*(f.member))), ...); }, T::streamable_fields());
  return Json(std::move(o));
}

template <detail::Record T>
T Codec<T>::from_json(const Json& j) {
  if (!j.is_object()) throw InvalidTypeError("object", std::string(j.kind_name()));
  const JsonObject& o = j.as_object();
  T out{};
  std::vector<std::string_view> missing;
  std::apply(
      [&](auto... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(out.*(f.member))>;
              const Json* value = o.find(f.name);
              if (!value) {
                if (!has_default(f.name)) missing.push_back(f.name);
                return;
              }
              try {
                out.*(f.member) = Codec<F>::from_json(*value);
              } catch (const std::exception& e) {
                detail::throw_conversion(*value, Codec<F>::name(), e);
              }
            }(),
            ...);
      },
      T::streamable_fields());
  if (!missing.empty()) detail::throw_missing(missing, T::morv_record_name());
  return out;
}

// ---- Entry points ----

// True when the field list of record T follows the declaration order of its
// members (the encoding order is the list's). For tests of record types.
template <detail::Record T>
bool streamable_fields_in_declaration_order() {
  const T probe{};
  const auto* base = reinterpret_cast<const unsigned char*>(&probe);
  std::vector<std::ptrdiff_t> offsets;
  std::apply(
      [&](auto... f) { (offsets.push_back(reinterpret_cast<const unsigned char*>(&(probe.*(f.member))) - base), ...); },
      T::streamable_fields());
  return std::is_sorted(offsets.begin(), offsets.end()) &&
         std::adjacent_find(offsets.begin(), offsets.end()) == offsets.end();
}

template <class T>
Bytes to_bytes(const T& v) {
  ByteWriter w;
  Codec<T>::stream(v, w);
  return w.take();
}

// Parses the whole of `b`; leftover bytes are an error.
template <class T>
T from_bytes(ByteSpan b) {
  ByteReader in(b);
  T out = Codec<T>::parse(in);
  if (!in.at_end()) detail::throw_leftover(in.remaining(), Codec<T>::name());
  return out;
}

// The JSON form of any value the record machinery knows (records, lists,
// optionals, integers, byte strings, ...).
template <class T>
Json recurse_jsonify(const T& v) {
  return Codec<T>::to_json(v);
}

// A map from text keys: an object with the same keys, values converted.
template <class Map>
  requires requires(const Map& m) {
    { m.begin()->first } -> std::convertible_to<std::string_view>;
    m.begin()->second;
  }
Json recurse_jsonify(const Map& m) {
  JsonObject o;
  for (const auto& [k, v] : m) o.set(std::string(k), recurse_jsonify(v));
  return Json(std::move(o));
}

template <class T>
T streamable_from_dict(const Json& j) {
  return Codec<T>::from_json(j);
}

// The record's JSON form; also for records that write their own top-level form.
template <detail::Record T>
Json record_to_json_dict(const T& v) {
  return Codec<T>::to_json(v);
}

}  // namespace morv

// ---- Declaration macros ----

#define MORV_PP_PARENS ()
#define MORV_PP_EXPAND(...) MORV_PP_EXPAND3(MORV_PP_EXPAND3(MORV_PP_EXPAND3(MORV_PP_EXPAND3(__VA_ARGS__))))
#define MORV_PP_EXPAND3(...) MORV_PP_EXPAND2(MORV_PP_EXPAND2(MORV_PP_EXPAND2(MORV_PP_EXPAND2(__VA_ARGS__))))
#define MORV_PP_EXPAND2(...) MORV_PP_EXPAND1(MORV_PP_EXPAND1(MORV_PP_EXPAND1(MORV_PP_EXPAND1(__VA_ARGS__))))
#define MORV_PP_EXPAND1(...) __VA_ARGS__
// MORV_PP_FOR_EACH(m, ctx, a, b, c) gives m(ctx, a), m(ctx, b), m(ctx, c)
// (up to 64 items).
#define MORV_PP_FOR_EACH(macro, ctx, ...) __VA_OPT__(MORV_PP_EXPAND(MORV_PP_FOR_EACH_STEP(macro, ctx, __VA_ARGS__)))
#define MORV_PP_FOR_EACH_STEP(macro, ctx, a, ...) \
  macro(ctx, a) __VA_OPT__(, MORV_PP_FOR_EACH_AGAIN MORV_PP_PARENS(macro, ctx, __VA_ARGS__))
#define MORV_PP_FOR_EACH_AGAIN() MORV_PP_FOR_EACH_STEP
// MORV_PP_FOR_EACH_SEMI(m, ctx, a, b) gives m(ctx, a); m(ctx, b);
#define MORV_PP_FOR_EACH_SEMI(macro, ctx, ...) __VA_OPT__(MORV_PP_EXPAND(MORV_PP_FOR_EACH_SEMI_STEP(macro, ctx, __VA_ARGS__)))
#define MORV_PP_FOR_EACH_SEMI_STEP(macro, ctx, a, ...) \
  macro(ctx, a); __VA_OPT__(MORV_PP_FOR_EACH_SEMI_AGAIN MORV_PP_PARENS(macro, ctx, __VA_ARGS__))
#define MORV_PP_FOR_EACH_SEMI_AGAIN() MORV_PP_FOR_EACH_SEMI_STEP

#define MORV_STREAMABLE_FIELD_(Type, name) ::morv::detail::field(#name, &Type::name)
#define MORV_STREAMABLE_NAME_(Type, name) std::string_view(#name)

#define MORV_STREAMABLE_NO_JSON_MEMBERS(Type, ...)                                                        \
  static constexpr std::string_view morv_record_name() { return #Type; }                               \
  static constexpr auto streamable_fields() {                                                                 \
    return std::make_tuple(MORV_PP_FOR_EACH(MORV_STREAMABLE_FIELD_, Type, __VA_ARGS__));                \
  }                                                                                                     \
  friend bool operator==(const Type&, const Type&) = default;                                           \
  void stream(::morv::ByteWriter& out) const { ::morv::Codec<Type>::stream(*this, out); }               \
  static Type parse(::morv::ByteReader& in) { return ::morv::Codec<Type>::parse(in); }                  \
  ::morv::Bytes to_bytes() const { return ::morv::to_bytes(*this); }                                    \
  static Type from_bytes(::morv::ByteSpan b) { return ::morv::from_bytes<Type>(b); }                    \
  ::morv::bytes32 get_hash() const { return ::morv::std_hash(::morv::ByteSpan(to_bytes())); }           \
  std::string to_string() const { return ::morv::Codec<Type>::to_json(*this).dump({.indent = 4}); }

#define MORV_STREAMABLE(Type, ...)                                                                        \
  MORV_STREAMABLE_NO_JSON_MEMBERS(Type, __VA_ARGS__)                                                    \
  ::morv::Json to_json_dict() const { return ::morv::Codec<Type>::to_json(*this); }                     \
  static Type from_json_dict(const ::morv::Json& j) { return ::morv::Codec<Type>::from_json(j); }

// Compile-time economy for record families. In the header, after the
// records: MORV_STREAMABLE_EXTERN(A, B, C) tells every includer that the
// codecs of A, B and C are compiled elsewhere; in one source file of the
// same library: MORV_STREAMABLE_INSTANTIATE(A, B, C) compiles them there.
// Both in namespace morv (records of nested namespaces named with them).
// Without them a record's
// codec is compiled in every file that uses it, as any template is.
#define MORV_STREAMABLE_EXTERN_ONE_(_, Type) extern template struct Codec<Type>
#define MORV_STREAMABLE_INSTANTIATE_ONE_(_, Type) template struct Codec<Type>
#define MORV_STREAMABLE_EXTERN(...) MORV_PP_FOR_EACH_SEMI(MORV_STREAMABLE_EXTERN_ONE_, _, __VA_ARGS__)
#define MORV_STREAMABLE_INSTANTIATE(...) MORV_PP_FOR_EACH_SEMI(MORV_STREAMABLE_INSTANTIATE_ONE_, _, __VA_ARGS__)

// Names the fields that may be absent from JSON input.
#define MORV_FIELD_DEFAULTS(...) \
  static constexpr std::string_view morv_defaulted_fields[] = {MORV_PP_FOR_EACH(MORV_STREAMABLE_NAME_, _, __VA_ARGS__)};

template <morv::detail::Record T>
struct std::hash<T> {
  std::size_t operator()(const T& v) const {
    const morv::Bytes b = v.to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
