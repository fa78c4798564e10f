/*
 * Backs the record codecs with the non-template work: length and count prefixes, hex and UTF-8
 * conversion, and the building of error texts. On parsing, a prefix is read first and compared
 * with the bytes that remain, so the caller gets only a size that the input can fill. On writing,
 * the size is checked before its four bytes go out. The functions share no state; each failure
 * leaves as an exception.
 */
#include "morv/util/streamable.hpp"

#include <limits>

#include "morv/util/utf8.hpp"

namespace morv::detail {
namespace {

// The name of an exception kind, for the text of a ConversionError.
std::string_view kind_of(const std::exception& e) {
  // A dynamic_cast to a base also matches its derived classes, so a base moved up would hide the
  // kinds below it.
  if (dynamic_cast<const InvalidTypeError*>(&e)) return "InvalidTypeError";
  if (dynamic_cast<const InvalidSizeError*>(&e)) return "InvalidSizeError";
  if (dynamic_cast<const ParameterMissingError*>(&e)) return "ParameterMissingError";
  if (dynamic_cast<const ConversionError*>(&e)) return "ConversionError";
  if (dynamic_cast<const StreamableError*>(&e)) return "StreamableError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "Error";
}

}  // namespace

std::size_t read_length(ByteReader& in, std::string_view what) {
  std::size_t n = parse_uint32(in);
  if (n > in.remaining()) {
    throw ValueError(std::string(what) + " length " + std::to_string(n) + " runs past the end of the data (" +
                     std::to_string(in.remaining()) + " bytes left)");
  }
  return n;
}

std::size_t read_count(ByteReader& in, std::size_t min_item_size) {
  std::size_t n = parse_uint32(in);
  // Every item needs at least min_item_size (> 0) bytes, so a count beyond
  // that is refused before any item is built.
  std::size_t most = in.remaining() / min_item_size;
  // With 10 bytes left after the count and items of at least 4 bytes, most is 2, so a count of 3
  // is refused. Dividing avoids the overflow that multiplying n could cause.
  if (n > most) {
    throw ValueError("list count " + std::to_string(n) + " runs past the end of the data (" +
                     std::to_string(in.remaining()) + " bytes left)");
  }
  return n;
}

void write_length(ByteWriter& out, std::size_t n, std::string_view what) {
  // Without this test the cast would drop the high bits: 4294967301 items would be written as a
  // count of 5.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw ValueError(std::string(what) + " of " + std::to_string(n) + " items is too long to encode");
  }
  write_uint32(out, static_cast<std::uint32_t>(n));
}

Bytes bytes_from_json(const Json& j, std::string_view type) {
  // Any decoded length is accepted here, so a fixed size is for the caller to enforce.
  if (!j.is_string()) throw InvalidTypeError("string", std::string(j.kind_name()));
  auto b = try_from_hex(j.as_string());
  if (!b) throw ValueError("non-hexadecimal text for " + std::string(type));
  return std::move(*b);
}

void check_utf8(std::string_view s) {
  if (!is_valid_utf8(s)) throw ValueError("str is not valid UTF-8");
}

std::string text_from_bytes(ByteSpan b) {
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  check_utf8(s);
  return s;
}

void throw_bad_flag(std::string_view what) { throw ValueError(std::string(what)); }

void throw_leftover(std::size_t n, std::string_view type) {
  throw ValueError(std::to_string(n) + " bytes left over after " + std::string(type));
}

void throw_missing(const std::vector<std::string_view>& names, std::string_view type) {
  std::string text = std::to_string(names.size()) + (names.size() == 1 ? " field" : " fields") + " missing for " +
                     std::string(type) + ": ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += names[i];
  }
  throw ParameterMissingError(text);
}

// Nested records pass through here once per level, so the text runs from the outermost field to
// the innermost cause.
void throw_conversion(const Json& value, std::string_view type, const std::exception& e) {
  throw ConversionError("Failed to convert " + value.dump() + " from type " + std::string(value.kind_name()) + " to " +
                        std::string(type) + ": " + std::string(kind_of(e)) + ": " + e.what());
}

}  // namespace morv::detail
