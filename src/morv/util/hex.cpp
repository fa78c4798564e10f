/*
 * Converts bytes to lowercase hex and back, two digits per byte with the high half first.
 * try_from_hex does the decoding, and hexstr_to_bytes turns its empty result into a ValueError.
 */
#include "morv/util/hex.hpp"

#include "morv/util/errors.hpp"

namespace morv {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(ByteSpan bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<Bytes> try_from_hex(std::string_view text) {
  // Only one prefix is dropped, and 0x alone decodes to zero bytes.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For 4f, hi is 4 and lo is 15, giving 64 + 15 = 79.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Bytes hexstr_to_bytes(std::string_view text) {
  auto out = try_from_hex(text);
  if (!out) throw ValueError("non-hexadecimal number found in fromhex() arg");
  return std::move(*out);
}

}  // namespace morv
