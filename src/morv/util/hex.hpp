#pragma once
// Hexadecimal text of byte strings. Lowercase on output; either case, with or
// without a "0x"/"0X" prefix, on input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morv {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

std::string to_hex(ByteSpan bytes);

// Decodes hex text, with an optional 0x/0X prefix. Returns nothing on an odd
// length or a character that is not a hex digit.
std::optional<Bytes> try_from_hex(std::string_view text);

// As try_from_hex, but throws ValueError (a std::invalid_argument) on bad input.
Bytes hexstr_to_bytes(std::string_view text);

}  // namespace morv
