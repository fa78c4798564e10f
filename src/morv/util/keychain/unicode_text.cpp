/*
 * Checks UTF-8 text, turns it into code points and cuts it into words at Unicode white space. The
 * splitter decodes the whole text first, so malformed bytes anywhere throw before a single word is
 * built. It then tests each code point and encodes those that are not spaces back to UTF-8.
 * Nothing is shared between calls.
 */
#include "morv/util/keychain/unicode_text.hpp"

#include <stdexcept>

namespace morv::keychain {

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  // The bounds test comes first, so a sequence cut off by the end of the text throws instead of
  // reading past it.
  auto cont = [&](std::size_t at) -> char32_t {
    if (at >= text.size()) throw std::invalid_argument("text is not valid UTF-8");
    auto b = static_cast<unsigned char>(text[at]);
    if ((b & 0xC0) != 0x80) throw std::invalid_argument("text is not valid UTF-8");
    return b & 0x3F;
  };
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t len;
    char32_t min;
    if (b < 0x80) {
      c = b, len = 1, min = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, len = 4, min = 0x10000;
    } else {
      throw std::invalid_argument("text is not valid UTF-8");
    }
    // Each further byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | cont(i + k);
    // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80. The upper bound
    // is needed because four-byte leads can reach past the last code point, as F4 90 80 80 does
    // with 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      throw std::invalid_argument("text is not valid UTF-8");
    out.push_back(c);
    i += len;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string> split_on_whitespace(std::string_view text) {
  // Decoding first keeps a multi-byte space from being cut in the middle.
  std::u32string points = decode_utf8(text);
  std::vector<std::string> words;
  std::string current;
  // Needs no checks of its own, because its input comes from decode_utf8.
  auto append = [&current](char32_t c) {
    if (c < 0x80) {
      current.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      current.push_back(static_cast<char>(0xC0 | (c >> 6)));
      current.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      current.push_back(static_cast<char>(0xE0 | (c >> 12)));
      current.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      current.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      current.push_back(static_cast<char>(0xF0 | (c >> 18)));
      current.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      current.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      current.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (char32_t c : points) {
    if (is_unicode_space(c)) {
      // The test for empty keeps leading or repeated spaces from producing empty words.
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next word starts.
      current.clear();
    } else {
      append(c);
    }
  }
  // The last word has no space after it to push it out.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace morv::keychain
