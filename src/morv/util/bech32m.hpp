#pragma once
// Bech32m (BIP-350) text: addresses of puzzle hashes and the text form of
// offers. Always the Bech32m checksum constant, never the older Bech32 one.
// Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morv/util/sized_bytes.hpp"

namespace morv {

// Addresses and most texts are at most this long; offers pass their own
// length instead (BIP-173's limit).
inline constexpr std::size_t kBech32MaxLength = 90;

struct Bech32Decoded {
  std::string hrp;                 // the prefix, lower case
  std::vector<std::uint8_t> data;  // 5-bit values, checksum removed
};

// prefix + "1" + data characters + six checksum characters. `data` holds
// 5-bit values; a larger one throws ValueError "Invalid Value".
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);

// Nothing for text that is not valid Bech32m: characters outside 33..126,
// mixed case, no "1" after a non-empty prefix, fewer than six characters after
// the last "1", more than `max_length` characters, a character outside the
// alphabet, or a wrong checksum. Surrounding white space is ignored.
std::optional<Bech32Decoded> bech32_decode(std::string_view text, std::size_t max_length = kBech32MaxLength);

// Regroups values of `from_bits` bits into values of `to_bits` bits. Throws
// ValueError "Invalid Value" for a value that does not fit `from_bits`, and
// without padding "Invalid bits" for more than from_bits - 1 leftover bits or
// leftover bits that are not zero.
std::vector<std::uint8_t> convertbits(std::span<const std::uint8_t> data, unsigned from_bits, unsigned to_bits,
                                      bool pad = true);

std::string encode_puzzle_hash(const bytes32& puzzle_hash, std::string_view prefix);

// The 32 bytes of an address, whatever its prefix (callers that care compare
// the prefix themselves). Throws ValueError "Invalid Address".
bytes32 decode_puzzle_hash(std::string_view address);

}  // namespace morv
